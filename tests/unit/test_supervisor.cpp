#include "supervisor.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vantel::supervisor::classify;
using vantel::supervisor::Ending;
using vantel::supervisor::RestartPolicy;

namespace {

constexpr int exited(int code) {
    return code << 8;
}
constexpr int killed_by(int signum) {
    return signum;
}

TEST(Supervisor, TellsAnEndForGoodFromACrashAFailedStartAndANewBuild) {
    using vantel::supervisor::Said;
    constexpr Said none{}, failed{.start_failure = true}, built{.new_build = true};
    struct Case {
        const char* name;
        int status;
        Said said;
        bool stop;
        Ending want;
    };
    const Case cases[] = {
        {"Salir, a logout signal handled, a hand-over", exited(0), none, false, Ending::Final},
        {"an exit with a status (a lost display)", exited(1), none, false, Ending::Final},
        {"a segmentation fault", killed_by(SIGSEGV), none, false, Ending::Crash},
        {"an abort inside a library", killed_by(SIGABRT), none, false, Ending::Crash},
        {"WebKit's trap", killed_by(SIGTRAP), none, false, Ending::Crash},
        {"killed from outside", killed_by(SIGKILL), none, false, Ending::Crash},
        {"a start that said it failed", killed_by(SIGABRT), failed, false, Ending::StartFailure},
        {"told to stop meanwhile", killed_by(SIGTERM), none, true, Ending::Final},
        {"a crash while told to stop", killed_by(SIGSEGV), none, true, Ending::Final},
        {"a new build said, then a clean exit", exited(0), built, false, Ending::NewBuild},
        {"a new build said, then an exit with a status", exited(1), built, false, Ending::Final},
        {"a new build said, then a crash", killed_by(SIGSEGV), built, false, Ending::Crash},
        {"a new build said while told to stop", exited(0), built, true, Ending::Final},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify(c.status, c.said, c.stop), c.want);
    }
}

TEST(Supervisor, RestartsCrashesAtOnceAndGivesUpOnFailedStarts) {
    struct Event {
        std::chrono::milliseconds at; // since the first
        bool failed_start;
        std::optional<std::chrono::milliseconds> want; // nothing: give up
    };
    struct Case {
        const char* name;
        std::vector<Event> events;
    };
    const std::vector<Case> cases = {
        {"a crash restarts at once", {{0ms, false, 0ms}}},
        {"a crash loop backs off",
         {{0ms, false, 0ms}, {1s, false, 0ms}, {2s, false, 0ms}, {3s, false, 2s}, {6s, false, 4s}}},
        {"failed starts wait longer each time, then give up",
         {{0ms, true, 1s}, {1s, true, 2s}, {3s, true, 4s}, {7s, true, std::nullopt}}},
        {"failed starts far apart never give up",
         {{0ms, true, 1s}, {30s, true, 2s}, {61s, true, 2s}, {92s, true, 2s}, {123s, true, 2s}}},
        {"crashes do not count as failed starts",
         {{0ms, true, 1s}, {1s, false, 0ms}, {2s, false, 0ms}, {3s, true, 2s}, {5s, true, 4s}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RestartPolicy policy;
        const auto t0 = RestartPolicy::Clock::time_point{} + 1h;
        for (const auto& e : c.events) {
            SCOPED_TRACE(e.at.count());
            const auto got = e.failed_start ? policy.on_start_failure(t0 + e.at)
                                            : std::optional(policy.on_crash(t0 + e.at));
            EXPECT_EQ(got, e.want);
        }
    }
}

TEST(Supervisor, ARestartedScreenStartsHidden) {
    using vantel::supervisor::restart_args;
    using V = std::vector<std::string>;
    EXPECT_EQ(restart_args(V{"/usr/bin/p"}), (V{"/usr/bin/p", "--oculto"}));
    EXPECT_EQ(restart_args(V{"/usr/bin/p", "--oculto"}), (V{"/usr/bin/p", "--oculto"}));
    EXPECT_EQ(restart_args(V{"/usr/bin/p", "x", "--oculto", "y"}),
              (V{"/usr/bin/p", "x", "--oculto", "y"}));
    // Only an argument after the program's path is the flag.
    EXPECT_EQ(restart_args(V{"--oculto"}), (V{"--oculto", "--oculto"}));
}

// The real parent and child, in a process of their own (a death test runs the test program
// again, which finds the file through the environment): each start of the screen appends its
// arguments to a file.
class SupervisorRun : public ::testing::Test {
  protected:
    static constexpr const char* kFileVariable = "SUPERVISOR_TEST_STARTS";
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (const char* given = std::getenv(kFileVariable)) {
            path_ = given;
            return;
        }
        char name[] = "/tmp/supervisor-test-XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
        setenv(kFileVariable, name, 1);
    }
    void TearDown() override {
        std::remove(path_.c_str());
        unsetenv(kFileVariable);
    }

    // Records one start; returns how many starts there were.
    static int record(const std::string& path, const std::vector<std::string>& args) {
        {
            std::ofstream out(path, std::ios::app);
            for (const auto& a : args)
                out << a << ' ';
            out << '\n';
        }
        return static_cast<int>(starts(path).size());
    }
    static std::vector<std::string> starts(const std::string& path) {
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    std::string path_;
};

TEST_F(SupervisorRun, StartsACrashedScreenAgainHiddenAndEndsWithItsExit) {
    const std::string path = path_;
    EXPECT_EXIT(
        {
            const int status = vantel::supervisor::run({"prog", "uno"}, [&](const auto& args) {
                if (record(path, args) < 3) {
                    std::signal(SIGSEGV, SIG_DFL);
                    raise(SIGSEGV);
                }
                return 7;
            });
            std::exit(status);
        },
        ::testing::ExitedWithCode(7), "");
    EXPECT_EQ(starts(path_),
              (std::vector<std::string>{"prog uno ", "prog uno --oculto ", "prog uno --oculto "}));
}

TEST_F(SupervisorRun, AStopSignalToTheParentEndsTheScreenForGood) {
    const std::string path = path_;
    EXPECT_EXIT(
        {
            const int status = vantel::supervisor::run({"prog"}, [&](const auto& args) {
                record(path, args);
                kill(getppid(), SIGTERM); // passed on to this process, which it ends
                for (;;)
                    pause();
                return 1;
            });
            std::exit(status == 0 ? 42 : status);
        },
        ::testing::ExitedWithCode(42), "");
    EXPECT_EQ(starts(path_).size(), 1u);
}

TEST_F(SupervisorRun, AStopSignalTakenByAnotherThreadOfTheParentStillEndsTheScreenForGood) {
    // Libraries start threads of their own in the parent before main, with no signal blocked:
    // a stop signal the kernel gives to one of them must reach the waiting thread, not end the
    // parent by its default action.
    const std::string path = path_;
    EXPECT_EXIT(
        {
            std::thread library([&] {
                while (starts(path).empty())
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                raise(SIGTERM); // to this thread alone
            });
            library.detach();
            const int status = vantel::supervisor::run({"prog"}, [&](const auto& args) {
                record(path, args);
                // Ended by the signal passed on; if none comes, it ends on its own in a while.
                for (int i = 0; i < 200; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return 1;
            });
            std::exit(status == 0 ? 42 : status);
        },
        ::testing::ExitedWithCode(42), "");
    EXPECT_EQ(starts(path_).size(), 1u);
}

// Short times for the watch, so that its tests take seconds; the stall limit still leaves a
// screen that beats room for a machine busy with other tests (and this one under a sanitizer).
constexpr vantel::supervisor::Watch kQuickWatch{
    .beat_interval = 100ms, .stall_limit = 3000ms, .stop_grace = 1000ms};

TEST_F(SupervisorRun, AWedgedScreenIsEndedAndStartedAgainWhileABeatingOneIsLeftAlone) {
    const std::string path = path_;
    EXPECT_EXIT(
        {
            const int status = vantel::supervisor::run(
                {"prog"},
                [&](const auto& args) {
                    if (record(path, args) == 1)
                        for (;;)
                            pause(); // wedged: never beats
                    // Beats for twice the stall limit, then ends.
                    for (auto t = 0ms; t < 2 * kQuickWatch.stall_limit; t += 100ms) {
                        vantel::supervisor::beat();
                        std::this_thread::sleep_for(100ms);
                    }
                    return 7;
                },
                kQuickWatch);
            std::exit(status);
        },
        ::testing::ExitedWithCode(7), "has not answered for 3 s; ending it");
    EXPECT_EQ(starts(path_), (std::vector<std::string>{"prog ", "prog --oculto "}));
}

TEST_F(SupervisorRun, AScreenThatDoesNotEndAfterTheStopSignalIsEndedAfterTheGraceTime) {
    const std::string path = path_;
    EXPECT_EXIT(
        {
            const int status = vantel::supervisor::run(
                {"prog"},
                [&](const auto& args) {
                    record(path, args);
                    std::signal(SIGTERM, SIG_IGN); // as a screen whose loop no longer runs
                    kill(getppid(), SIGTERM);
                    for (;;) {
                        vantel::supervisor::beat();
                        std::this_thread::sleep_for(100ms);
                    }
                    return 1;
                },
                kQuickWatch);
            std::exit(status == 0 ? 42 : status);
        },
        ::testing::ExitedWithCode(42), "has not ended 1 s after the stop signal; ending it");
    EXPECT_EQ(starts(path_).size(), 1u);
}

// The program's own entry point, in tests/unit/supervised_probe.cpp: its exit status.
int run_probe(const char* mode, const std::string& file) {
    const pid_t pid = fork();
    if (pid == 0) {
        execl(VANTEL_SUPERVISED_PROBE, VANTEL_SUPERVISED_PROBE, mode, file.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST_F(SupervisorRun, TheScreenRunsInAProcessOfItsOwnNotInACopyOfTheParentsThreads) {
    // A thread of the parent holds a lock: a screen that is only a fork of the parent finds it
    // held for ever (its holder does not exist there).
    EXPECT_EQ(run_probe("lock", path_), exited(0));
    const std::string probe = VANTEL_SUPERVISED_PROBE;
    EXPECT_EQ(starts(path_),
              (std::vector<std::string>{probe + " lock " + path_ + " clean parent " + probe}));
}

TEST_F(SupervisorRun, AScreenStartedFromTheProgramsFileCanStillSayItFailedToStart) {
    // Said through the pipe that crosses the exec: the parent tries again after its delay (a
    // crash would be started again at once), and the screen comes back hidden.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(run_probe("fail-once", path_), exited(5));
    EXPECT_GE(std::chrono::steady_clock::now() - before, RestartPolicy::kFirstStartDelay);
    const std::string start = std::string(VANTEL_SUPERVISED_PROBE) + " fail-once " + path_;
    const std::string parent = std::string(" clean parent ") + VANTEL_SUPERVISED_PROBE;
    EXPECT_EQ(starts(path_),
              (std::vector<std::string>{start + parent, start + " --oculto" + parent}));
}

TEST_F(SupervisorRun, AScreenThatSaysANewBuildIsInstalledHasTheParentRunItsProgramAnew) {
    // The parent execs its own file (the same process, so the same pid) with the hidden-start
    // flag; the new parent starts the screen, which this time ends with 5.
    EXPECT_EQ(run_probe("new-build", path_), exited(5));
    const std::string probe = VANTEL_SUPERVISED_PROBE;
    const std::string start = probe + " new-build " + path_;
    const std::string parent = " clean parent " + probe;
    EXPECT_EQ(starts(path_), (std::vector<std::string>{"parent " + start + " ", start + parent,
                                                       "parent " + start + " --oculto ",
                                                       start + " --oculto" + parent}));
}

TEST(SupervisorProgram, WithoutItsScreenProgramSaysSoAndEnds) {
    // The started program alone in a folder, as after a broken install.
    char dir[] = "/tmp/supervisor-alone-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string alone = std::string(dir) + "/vantel-fichaje-pc";
    ASSERT_TRUE(std::filesystem::copy_file(VANTEL_PROGRAM, alone));
    gchar* err = nullptr;
    gint status = 0;
    const char* argv[] = {alone.c_str(), nullptr};
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr,
                             nullptr, nullptr, &err, &status, nullptr));
    const std::string said = err ? err : "";
    g_free(err);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(status, exited(127));
    EXPECT_NE(said.find("the screen program vantel-fichaje-pc-pantalla is missing"),
              std::string::npos)
        << said;
}

} // namespace
