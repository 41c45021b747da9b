/*
 * Checks how a running screen learns that its program files were replaced and what it does then.
 * The first tests call the steps directly: compare() judges two looks at the files against the
 * stamps from the start, build_from_stamp() reads the build's text, and decide() picks the step.
 * The WatchTest cases run a Watch over real files in a temporary folder while run_for() turns the
 * main loop. The fixture's callbacks supply the code mode and record a restart instead of doing
 * one, and the log capture shows what was said.
 */
#include "screen/program_update.hpp"

#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

using namespace std::chrono_literals;
using vantel::program_update::build_from_stamp;
using vantel::program_update::compare;
using vantel::program_update::decide;
using vantel::program_update::Files;
using vantel::program_update::FileStamp;
using vantel::program_update::Installed;
using vantel::program_update::Step;

namespace {

// Device and modification time are the same in every stamp made here, so two of them differ only
// by inode or size: file(1, 200) beside file(1) is a rewrite in place, file(11) a new file under
// the old name.
FileStamp file(ino_t inode, off_t size = 100) {
    return {.present = true, .device = 1, .inode = inode, .size = size, .mtime_ns = 7};
}
const FileStamp gone{};

TEST(ProgramUpdate, TellsTheFilesItStartedFromAnUpgradeUnderWayOneSettledAndARemoval) {
    const Files start{file(1), file(2), file(3)};
    struct Case {
        const char* name;
        Files last, now;
        Installed want;
    };
    // A missing file outweighs the rest: one gone out of three is already Gone. Files equal to the
    // start are Same even when the last look differed. Otherwise New needs this look to equal the
    // last: {11, 2, 3} followed by {11, 12, 13} is still Changing, and a second look at {11, 12,
    // 13} makes it New.
    const Case cases[] = {
        {"untouched", start, start, Installed::Same},
        {"one file replaced since the last look",
         start,
         {file(11), file(2), file(3)},
         Installed::Changing},
        {"the rest replaced since the last look",
         {file(11), file(2), file(3)},
         {file(11), file(12), file(13)},
         Installed::Changing},
        {"all replaced, unchanged since the last look",
         {file(11), file(12), file(13)},
         {file(11), file(12), file(13)},
         Installed::New},
        {"the same bytes in new files (a reinstall) settled",
         {file(11), file(12), file(13)},
         {file(11), file(12), file(13)},
         Installed::New},
        {"a file rewritten in place, settled",
         {file(1, 200), file(2), file(3)},
         {file(1, 200), file(2), file(3)},
         Installed::New},
        {"a removal: the program files gone", start, {gone, gone, gone}, Installed::Gone},
        {"half-way: one file missing for now",
         {file(11), file(2), file(3)},
         {file(11), gone, file(3)},
         Installed::Gone},
        {"a removal after an upgrade had settled",
         {file(11), file(12), file(13)},
         {gone, gone, gone},
         Installed::Gone},
        {"back to the files it started from",
         {file(11), file(12), file(13)},
         start,
         Installed::Same},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compare(start, c.last, c.now), c.want);
    }
}

TEST(ProgramUpdate, ReadsTheBuildFromAStampAndRefusesWhatIsNoBuild) {
    // Only the first line counts, with the blanks around it stripped, so a leading newline means
    // an empty line and no build. A refused stamp gives an empty string, not the part that was
    // readable: "0.1.0 -2" does not become "0.1.0".
    const std::pair<const char*, const char*> cases[] = {
        {"0.1.0-2\n", "0.1.0-2"},
        {"0.1.0", "0.1.0"},
        {"  0.1.0-2  \r\nsomething else\n", "0.1.0-2"},
        {"1:0.2.0~rc1+b1-3\n", "1:0.2.0~rc1+b1-3"},
        {"", ""},
        {"\n0.1.0\n", ""},
        {"v0.1.0\n", ""},
        {"0.1.0 -2\n", ""},
        {"0.1.0;rm -rf /\n", ""},
        {"0.1.0-\x1b[2J\n", ""},
        {"0.1.0-\xc3\xa9\n", ""},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(build_from_stamp(text), want);
    }
    // Length is bounded too: 64 characters are accepted, and one more refuses the whole text
    // instead of cutting it.
    EXPECT_EQ(build_from_stamp(std::string(64, '1')), std::string(64, '1'));
    EXPECT_EQ(build_from_stamp(std::string(65, '1')), "");
}

TEST(ProgramUpdate, RestartsOnlyIntoASettledBuildWithNoCodeOnScreenAndAParentToStartIt) {
    struct Case {
        Installed installed;
        bool code_mode, supervised;
        Step want;
    };
    // A missing parent outweighs a code on screen: a New build with both gives Tell, not Wait, as
    // no restart would follow the wait. The rows for the other states use the setting most
    // favourable to a restart and still expect Nothing.
    const Case cases[] = {
        {Installed::New, false, true, Step::Restart},
        {Installed::New, true, true, Step::Wait},
        {Installed::New, false, false, Step::Tell},
        {Installed::New, true, false, Step::Tell},
        {Installed::Changing, false, true, Step::Nothing},
        {Installed::Gone, false, true, Step::Nothing},
        {Installed::Same, false, true, Step::Nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.installed) << " code " << c.code_mode
                                        << " supervised " << c.supervised);
        EXPECT_EQ(decide(c.installed, c.code_mode, c.supervised), c.want);
    }
}

// Program files in a folder of the test's own, replaced as dpkg replaces them (a new file renamed
// over the old one) while a Watch looks every few milliseconds on the main loop.
class WatchTest : public testing::Test {
  protected:
    void SetUp() override {
        GError* error = nullptr;
        char* made = g_dir_make_tmp("program-update-XXXXXX", &error);
        ASSERT_NE(made, nullptr) << (error ? error->message : "");
        dir_ = made;
        g_free(made);
        write("screen", "old screen");
        write("parent", "old parent");
        write("stamp", "0.1.0-1\n");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // The temporary stream closes at the end of its statement, so the rename puts a complete file
    // in place. Both files exist at that moment, so the name ends up with another inode even when
    // the text is the same.
    void write(const std::string& name, const std::string& text) {
        const auto next = dir_ / (name + ".new");
        std::ofstream(next) << text;
        std::filesystem::rename(next, dir_ / name);
    }
    // Nothing here turns the main loop, so a Watch running on it gets no look between the three
    // renames.
    void upgrade(const std::string& build) {
        write("screen", "new screen");
        write("parent", "new parent");
        write("stamp", build + "\n");
    }
    // The order matches the paths given to the Watch in watch(), so each stamp lines up with its
    // file.
    Files stamps() const {
        return {vantel::program_update::stamp_of(path("screen")),
                vantel::program_update::stamp_of(path("parent")),
                vantel::program_update::stamp_of(path("stamp"))};
    }
    // The callbacks hold the fixture's address, so the Watch must be destroyed before the fixture;
    // the tests keep it in a local. The code_mode callback reads the member when called, which
    // lets a test change the mode under a running Watch.
    std::unique_ptr<vantel::program_update::Watch> watch(bool supervised, Files at_start = {}) {
        return std::make_unique<vantel::program_update::Watch>(
            vantel::program_update::Watch::Config{
                .files = {path("screen"), path("parent"), path("stamp")},
                .at_start = std::move(at_start),
                .stamp = path("stamp"),
                .build = "0.1.0-1",
                .code_mode = [this] { return code_mode_; },
                .supervised = supervised,
                .restart =
                    [this](const std::string& from, const std::string& to) {
                        restarted_ = {from, to};
                    },
                .interval = 10ms});
    }
    // Runs the main loop for `duration`, or until a restart.
    void run_for(std::chrono::milliseconds duration) {
        const auto end = std::chrono::steady_clock::now() + duration;
        // A restart ends the loop early, so the 5 s some tests pass is an upper bound, not a wait.
        // The 1 ms sleep comes only when no source was dispatched and keeps the loop from
        // spinning; the comma with true is needed because g_usleep returns nothing and || wants a
        // value.
        while (!restarted_ && std::chrono::steady_clock::now() < end)
            g_main_context_iteration(nullptr, FALSE) || (g_usleep(1000), true);
    }

    std::filesystem::path dir_;
    bool code_mode_ = false;
    // Set by the restart callback and not cleared within a test, so once it holds the two builds
    // run_for() returns at once.
    std::optional<std::pair<std::string, std::string>> restarted_;
};

TEST_F(WatchTest, RestartsIntoAnUpgradeOnceNoCodeIsOnScreenAndSaysBothBuilds) {
    vantel::test::LogCapture log;
    auto w = watch(true);
    run_for(100ms);
    EXPECT_FALSE(restarted_) << "nothing changed";

    // Set before the files change, so no look can find the new build while the screen is free to
    // restart.
    code_mode_ = true;
    upgrade("0.1.0-2");
    run_for(300ms);
    EXPECT_FALSE(restarted_) << "a code is on screen";
    const auto waiting = log.of("update");
    // 300 ms at a 10 ms interval leaves room for many looks, so a single entry shows that the wait
    // is not logged again at each of them.
    ASSERT_EQ(waiting.size(), 1u) << "the wait is said once";
    EXPECT_NE(waiting[0]["MESSAGE"].find("0.1.0-2"), std::string::npos) << waiting[0]["MESSAGE"];

    code_mode_ = false;
    run_for(5s);
    ASSERT_TRUE(restarted_);
    EXPECT_EQ(restarted_->first, "0.1.0-1");
    EXPECT_EQ(restarted_->second, "0.1.0-2");
    const auto said = log.of("update");
    // The capture still holds the waiting message, so the restart's own is the second.
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[1]["MESSAGE"].find("from build 0.1.0-1 into build 0.1.0-2"), std::string::npos)
        << said[1]["MESSAGE"];
}

TEST_F(WatchTest, AnUpgradeThatCameWhileTheScreenStartedIsTakenAtTheFirstLook) {
    // Taken before the upgrade: the Watch below is made too late to see the old files itself, and
    // their inodes reach it through at_start.
    const Files running = stamps(); // what the processes were started from
    upgrade("0.1.0-2");
    auto w = watch(true, running);
    run_for(5s);
    ASSERT_TRUE(restarted_);
    EXPECT_EQ(restarted_->second, "0.1.0-2");
}

TEST_F(WatchTest, ARemovalRestartsNothingAndAnUnsupervisedScreenOnlySaysSo) {
    {
        // The block ends this Watch before the files are written again, or it would still be
        // looking when they came back with new inodes.
        auto w = watch(true);
        for (const char* name : {"screen", "parent", "stamp"})
            std::filesystem::remove(path(name));
        run_for(300ms);
        EXPECT_FALSE(restarted_) << "the package was removed";
    }
    write("screen", "old screen");
    write("parent", "old parent");
    write("stamp", "0.1.0-1\n");
    // Begun after the removal part, so the one message expected below belongs to the unsupervised
    // Watch alone.
    vantel::test::LogCapture log;
    auto w = watch(false);
    upgrade("0.1.0-2");
    run_for(300ms);
    EXPECT_FALSE(restarted_) << "no parent would start the new program";
    const auto said = log.of("update");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0]["MESSAGE"].find("next start"), std::string::npos) << said[0]["MESSAGE"];
}

} // namespace
