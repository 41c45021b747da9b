/*
 * Checks the desktop entry that starts the program at login, from the quoting of one argument up
 * to the decision whether to register at all. The text tests write an entry and read it back as a
 * desktop would. The fixture tests run the real functions against a temporary home, where the
 * entry and the marker can be inspected. Several of them call the start-up check repeatedly, each
 * call standing for one start of the program, so the order of the steps matters.
 */
#include "base/glib_ptr.hpp"
#include "desktop/autostart.hpp"
#include "scoped_env.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace vantel::desktop;

namespace {

// A missing file gives an empty string and no error, so a comparison with the expected text still
// fails.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const std::vector<std::string> kArgs{"--oculto"};

// Reads Exec back the way a desktop reads it: key-file unescaping, then the quoting rules
// (the same as a shell's inside double quotes), then doubled percent signs.
std::vector<std::string> parse_exec(const std::string& entry_text) {
    // Problems come back as a single element in angle brackets, so that a failed comparison prints
    // the reason.
    vantel::KeyFilePtr kf(g_key_file_new());
    vantel::GErrorPtr err;
    if (!g_key_file_load_from_data(kf.get(), entry_text.data(), entry_text.size(), G_KEY_FILE_NONE,
                                   vantel::out(err)))
        return {"<not a key file: " + std::string(err->message) + ">"};
    vantel::GCharPtr exec(g_key_file_get_string(kf.get(), "Desktop Entry", "Exec", nullptr));
    if (!exec) return {"<no Exec>"};
    char** argv = nullptr;
    if (!g_shell_parse_argv(exec.get(), nullptr, &argv, nullptr)) return {"<unparsable Exec>"};
    vantel::GStrvPtr owned(argv);
    std::vector<std::string> out;
    for (char** a = argv; *a; ++a) {
        std::string s;
        // Copies the first percent sign of a pair and skips the second: "50%%" becomes "50%". A
        // single one is kept.
        for (const char* c = *a; *c; ++c) {
            s += *c;
            if (c[0] == '%' && c[1] == '%') ++c;
        }
        out.push_back(s);
    }
    return out;
}

class AutostartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_.set("HOME", home().string());
        env_.set("XDG_DATA_HOME", (home() / "data").string());
        // Points away from HOME/.config so that a test can show that this variable has no say in
        // where the entry goes.
        env_.set("XDG_CONFIG_HOME", (home() / "elsewhere").string());
        // The space in this path forces quotes in Exec.
        env_.set("APPIMAGE", "/opt/Vantel Apps/vantel-fichaje-pc.AppImage");
    }
    const fs::path& home() const { return tmp_.path(); }
    // The entry hangs on HOME while the marker hangs on XDG_DATA_HOME, so a test can block either
    // one alone.
    fs::path entry() const { return home() / ".config/autostart/Vantel Fichaje Pantalla.desktop"; }
    fs::path marker() const { return home() / "data/es.vantel.fichaje.pantalla/autoarranque.ok"; }

    // Members are destroyed in reverse order: the variables get their old values back before the
    // directory they point to is removed.
    vantel::test::TempDir tmp_;
    vantel::test::ScopedEnv env_;
};

} // namespace

TEST(ExecQuote, QuotesAndEscapesByTheDesktopEntryRules) {
    struct Case {
        std::string in, want;
    };
    // A percent sign is doubled but needs no quotes by itself: "50%" becomes 50%%. Backslash,
    // double quote, dollar and backtick get a backslash as well as the quotes. An empty argument
    // stays empty, without quotes.
    std::vector<Case> cases = {
        {"/usr/bin/vantel-fichaje-pc", "/usr/bin/vantel-fichaje-pc"},
        {"--oculto", "--oculto"},
        {"/opt/Vantel Apps/app", "\"/opt/Vantel Apps/app\""},
        {"50%", "50%%"},
        {"a %f", "\"a %%f\""},
        {"a\\b", "\"a\\\\b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"it's", "\"it's\""},
        {"$HOME", "\"\\$HOME\""},
        {"`id`", "\"\\`id\\`\""},
        {"", ""},
    };
    // Every other reserved character only brings the quotes.
    for (char c : std::string(" \t\n'><~|&;*?#()")) {
        const std::string s = std::string("a") + c + "b";
        cases.push_back({s, "\"" + s + "\""});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        EXPECT_EQ(exec_quote(c.in), c.want);
    }
}

TEST(AutostartEntry, IsEightLinesWithoutFinalLineFeed) {
    EXPECT_EQ(autostart_entry_text("Vantel Fichaje Pantalla", "/usr/bin/vantel-fichaje-pc", kArgs),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Vantel Fichaje Pantalla\n"
              "Comment=Vantel Fichaje Pantalla startup script\n"
              "Exec=/usr/bin/vantel-fichaje-pc --oculto\n"
              "StartupNotify=false\n"
              "Terminal=false");
    // Each argument is quoted by itself: the path with a space gets quotes, the option after it
    // does not.
    const std::string spaced = autostart_entry_text("P", "/opt/My Apps/p", kArgs);
    EXPECT_NE(spaced.find("\nExec=\"/opt/My Apps/p\" --oculto\n"), std::string::npos) << spaced;
}

TEST(AutostartEntry, DesktopReadsBackTheSameProgramPath) {
    const std::string paths[] = {
        "/usr/bin/vantel-fichaje-pc",
        "/opt/Vantel Apps/app",
        "/tmp/back\\slash",
        "/tmp/100% sure",
        "/tmp/$HOME`id`\"q\"",
        "/tmp/tab\there",
        "/tmp/new\nline",
        "/tmp/it's (copy) #2 ~",
        "/tmp/a\\\\ b\\",
    };
    for (const auto& p : paths) {
        SCOPED_TRACE(::testing::PrintToString(p));
        const std::string text = autostart_entry_text("Vantel Fichaje Pantalla", p, kArgs);
        // Counting starts at one because the last line has no line feed: seven line feeds make
        // eight lines. A raw line feed from a path would make a ninth and cut Exec short.
        size_t lines = 1;
        for (char c : text)
            lines += c == '\n';
        EXPECT_EQ(lines, 8u);
        EXPECT_EQ(parse_exec(text), (std::vector<std::string>{p, "--oculto"}));
    }
}

TEST_F(AutostartTest, EnableWritesTheEntryUnderHomeForTheAppImage) {
    EXPECT_TRUE(enable_autostart(kArgs).ok());
    EXPECT_EQ(slurp(entry()),
              autostart_entry_text("Vantel Fichaje Pantalla",
                                   "/opt/Vantel Apps/vantel-fichaje-pc.AppImage", kArgs));
    EXPECT_FALSE(fs::exists(home() / "elsewhere"));

    // Without an AppImage the running executable is named, and the entry is replaced.
    env_.unset("APPIMAGE");
    // This is the test program itself, since that is what is running when no AppImage is named.
    char self[PATH_MAX];
    ASSERT_NE(realpath("/proc/self/exe", self), nullptr);
    EXPECT_TRUE(enable_autostart(kArgs).ok());
    // Parsed instead of compared as text, because the build directory may hold characters that
    // need quoting.
    EXPECT_EQ(parse_exec(slurp(entry())), (std::vector<std::string>{self, "--oculto"}));
}

TEST_F(AutostartTest, EnableReportsFailures) {
    env_.unset("HOME");
    EXPECT_FALSE(enable_autostart(kArgs).ok());

    env_.set("HOME", home().string());
    // A plain file in place of .config keeps the autostart directory from being made.
    std::ofstream(home() / ".config") << "not a directory";
    EXPECT_EQ(enable_autostart(kArgs).error().text, g_strerror(ENOTDIR));
}

TEST_F(AutostartTest, MarkerDecidesWhetherToRegister) {
    // First start: entry and marker "1".
    autostart_check(kArgs);
    ASSERT_TRUE(fs::exists(entry()));
    EXPECT_EQ(slurp(marker()), "1");

    // The user deletes the entry; with the marker present it stays deleted.
    fs::remove(entry());
    autostart_check(kArgs);
    EXPECT_FALSE(fs::exists(entry()));

    // Any directory entry named like the marker counts, even a dangling link.
    fs::remove(marker());
    // The link's target does not exist, so a check that follows links would report no marker and
    // register again.
    fs::create_symlink(home() / "nowhere", marker());
    autostart_check(kArgs);
    EXPECT_FALSE(fs::exists(entry()));

    // Without the marker the next start registers again.
    fs::remove(marker());
    autostart_check(kArgs);
    EXPECT_TRUE(fs::exists(entry()));
    EXPECT_EQ(slurp(marker()), "1");
}

TEST_F(AutostartTest, NoMarkerWhenRegistrationFails) {
    std::ofstream(home() / ".config") << "not a directory";
    autostart_check(kArgs);
    EXPECT_FALSE(fs::exists(marker()));
    // The data directory is made before the entry is attempted, and the marker is written only
    // after the entry succeeded. A marker left by a failed attempt would stop later starts from
    // trying again.
    EXPECT_TRUE(fs::is_directory(marker().parent_path()));

    // Once the entry can be written, the next start does it and leaves the marker.
    fs::remove(home() / ".config");
    autostart_check(kArgs);
    EXPECT_TRUE(fs::exists(entry()));
    EXPECT_EQ(slurp(marker()), "1");
}

TEST_F(AutostartTest, NothingRegisteredWhenTheDataDirectoryCannotBeMade) {
    std::ofstream(home() / "data") << "not a directory";
    autostart_check(kArgs);
    EXPECT_FALSE(fs::exists(entry()));
    // With no place for the marker nothing is registered; otherwise an entry the user deleted
    // would come back at each start.
    EXPECT_FALSE(fs::is_directory(marker().parent_path()));

    // Once the directory can be made, the next start registers and leaves the marker.
    fs::remove(home() / "data");
    autostart_check(kArgs);
    EXPECT_TRUE(fs::exists(entry()));
    EXPECT_EQ(slurp(marker()), "1");
}
