// Test helpers: environment variables set for one test, and a temporary directory.
#pragma once

#include <glib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantel::test {

// Sets or unsets environment variables and puts the old values back when destroyed.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            apply(it->first, it->second);
    }
    void set(const char* name, std::optional<std::string> value) {
        bool known = false;
        for (auto& s : saved_)
            known = known || s.first == name;
        if (!known) {
            const char* old = g_getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        apply(name, value);
    }
    void unset(const char* name) { set(name, std::nullopt); }

  private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            g_setenv(name.c_str(), value->c_str(), TRUE);
        else
            g_unsetenv(name.c_str());
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh directory under the temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir() {
        char* d = g_dir_make_tmp("vantel-test-XXXXXX", nullptr);
        if (d) path_ = d;
        g_free(d);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

} // namespace vantel::test
