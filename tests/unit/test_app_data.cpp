/*
 * Checks where the app's data files are placed: first the pure choice of a directory from two
 * strings, then the lookup that reads the environment and creates that directory. The table test
 * passes its values in directly and needs no fixture. The others steer XDG_DATA_HOME and HOME
 * through the fixture, which puts them back and removes the temporary tree after each test.
 */
#include "scoped_env.hpp"
#include "screen/app_data.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using vantel::app_data_dir_from;
using vantel::locate_app_file;

namespace {

class AppDataTest : public ::testing::Test {
  protected:
    vantel::test::TempDir tmp_;
    // Refers to the path held inside tmp_, so tmp_ must stay declared before it.
    const fs::path& root_ = tmp_.path();
    vantel::test::ScopedEnv env_;
};

} // namespace

TEST(AppDataDir, ChoosesXdgDataHomeOnlyWhenAbsolute) {
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<std::string> want;
    };
    // A relative or empty XDG value counts as unset, and an empty HOME as missing, which leaves no
    // directory to choose.
    const Case cases[] = {
        {"/data/xdg", "/home/ana", "/data/xdg/es.vantel.fichaje.pantalla"},
        {"/data/xdg", nullptr, "/data/xdg/es.vantel.fichaje.pantalla"},
        {"relative/xdg", "/home/ana", "/home/ana/.local/share/es.vantel.fichaje.pantalla"},
        {"", "/home/ana", "/home/ana/.local/share/es.vantel.fichaje.pantalla"},
        {nullptr, "/home/ana", "/home/ana/.local/share/es.vantel.fichaje.pantalla"},
        {nullptr, nullptr, std::nullopt},
        {nullptr, "", std::nullopt},
        {"relative/xdg", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("xdg=") + (c.xdg ? c.xdg : "(unset)") +
                     " home=" + (c.home ? c.home : "(unset)"));
        EXPECT_EQ(app_data_dir_from(c.xdg, c.home), c.want);
    }
}

TEST_F(AppDataTest, CreatesTheDirectoryWithItsParents) {
    const fs::path xdg = root_ / "a" / "b";
    env_.set("XDG_DATA_HOME", xdg.string());
    auto got = locate_app_file("pantalla.token");
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(*got, (xdg / "es.vantel.fichaje.pantalla" / "pantalla.token"));
    EXPECT_TRUE(fs::is_directory(xdg / "es.vantel.fichaje.pantalla"));
    // Only the directory is made; the lookup returns the file's path without creating the file.
    EXPECT_FALSE(fs::exists(xdg / "es.vantel.fichaje.pantalla" / "pantalla.token"));
    // A second call finds the directory in place.
    EXPECT_TRUE(locate_app_file("pantalla.token").ok());
}

TEST_F(AppDataTest, FallsBackToHomeWhenXdgIsRelative) {
    env_.set("XDG_DATA_HOME", "not/absolute");
    env_.set("HOME", root_.string());
    auto got = locate_app_file("autoarranque.ok");
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(*got, root_ / ".local/share/es.vantel.fichaje.pantalla/autoarranque.ok");
    EXPECT_TRUE(fs::is_directory(root_ / ".local/share/es.vantel.fichaje.pantalla"));
}

TEST_F(AppDataTest, NoHomeIsUnknownPath) {
    env_.unset("XDG_DATA_HOME");
    env_.unset("HOME");
    auto got = locate_app_file("pantalla.token");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, "unknown path");
}

TEST_F(AppDataTest, CreationFailureGivesTheSystemText) {
    // A regular file stands where a parent directory is needed, so creation fails with ENOTDIR.
    // The text is compared with g_strerror because its wording depends on the locale.
    std::ofstream(root_ / "plain-file") << "x";
    env_.set("XDG_DATA_HOME", (root_ / "plain-file").string());
    auto got = locate_app_file("pantalla.token");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, g_strerror(ENOTDIR));
}
