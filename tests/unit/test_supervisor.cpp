#include "screen/supervised.hpp"
#include "supervisor/supervisor.hpp"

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

// A screen run as a function in the forked child: it takes its pipe to the parent first, as the
// screen program's main does with the one its environment names.
template <class F> vantel::supervisor::Screen as_screen(F f) {
    return [f](const std::vector<std::string>& args, vantel::supervisor::ScreenPipe pipe) {
        vantel::supervisor::adopt_forked_pipe(pipe.fd, pipe.restarted);
        return f(args);
    };
}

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
        {"SIGTERM to the screen in its first second", killed_by(SIGTERM), none, false,
         Ending::Stopped},
        {"SIGINT to the screen", killed_by(SIGINT), none, false, Ending::Stopped},
        {"SIGHUP to the screen", killed_by(SIGHUP), failed, false, Ending::Stopped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classify(c.status, c.said, c.stop), c.want);
    }
}

// The parent's states, one event at a time: each row an event at a time since the screen's
// start, and the state and actions that follow. Times are those of the real watch.
namespace table {
using namespace vantel::supervisor;
using K = Action::Kind;
struct Row {
    std::chrono::milliseconds at;
    Event event;
    State want;
    std::vector<K> actions;  // kinds, in order, logs left out
    const char* logged = ""; // a part of a logged line, if one is wanted
};
struct Case {
    const char* name;
    std::vector<Row> rows;
};
} // namespace table

TEST(SupervisorStates, TakeEachEventToTheNextStateAndItsActions) {
    using namespace table;
    namespace ev = event;
    const Watch watch; // 60 s stall limit, 10 s stop grace, 5 s abort grace, 5 s resume gap
    const auto look = watch.stall_limit / 4;
    const std::vector<Case> cases = {
        {"a beat makes a starting screen running", {{1s, ev::Beat{}, State::Running, {}}}},
        {"a screen that never beats is sent SIGABRT, then SIGKILL 5 s later",
         {{look, ev::Tick{}, State::Starting, {}},
          {2 * look, ev::Tick{}, State::Starting, {}},
          {3 * look, ev::Tick{}, State::Starting, {}},
          {4 * look, ev::Tick{}, State::Starting, {K::SendSignal}, "(SIGABRT"},
          {4 * look + 5s,
           ev::Tick{},
           State::Starting,
           {K::SendSignal},
           "after SIGABRT; ending "
           "it (SIGKILL)"},
          {4 * look + 6s,
           ev::ChildExited{killed_by(SIGKILL)},
           State::BackingOff,
           {},
           "ended by SIGKILL"}}},
        {"a stall that ends at SIGABRT is not sent SIGKILL",
         {{look, ev::Tick{}, State::Starting, {}},
          {2 * look, ev::Tick{}, State::Starting, {}},
          {3 * look, ev::Tick{}, State::Starting, {}},
          {4 * look, ev::Tick{}, State::Starting, {K::SendSignal}},
          {4 * look + 1s, ev::ChildExited{killed_by(SIGABRT)}, State::BackingOff, {}},
          {4 * look + 1s, ev::BackoffOver{}, State::Starting, {K::StartScreen}}}},
        {"a beating screen is left alone",
         {{look, ev::Beat{}, State::Running, {}},
          {2 * look, ev::Beat{}, State::Running, {}},
          {3 * look, ev::Tick{}, State::Running, {}},
          {4 * look, ev::Beat{}, State::Running, {}},
          {5 * look, ev::Tick{}, State::Running, {}},
          {6 * look, ev::Beat{}, State::Running, {}}}},
        {"a tree stopped for 75 s and resumed gives the screen a fresh period",
         {{look, ev::Beat{}, State::Running, {}},
          {2 * look, ev::Tick{}, State::Running, {}},
          {2 * look + 75s, ev::Tick{}, State::Running, {}},
          {3 * look + 75s, ev::Tick{}, State::Running, {}},
          {4 * look + 75s, ev::Beat{}, State::Running, {}}}},
        {"a parent woken late, but within the gap, still counts the time",
         {{look + 4s, ev::Tick{}, State::Starting, {}},
          {2 * look + 8s, ev::Tick{}, State::Starting, {}},
          {3 * look + 12s, ev::Tick{}, State::Starting, {}},
          {4 * look, ev::Tick{}, State::Starting, {K::SendSignal}}}},
        {"a screen held by a debugger is not counted silent",
         {{look, ev::Tick{.screen_traced = true}, State::Starting, {}},
          {2 * look, ev::Tick{.screen_traced = true}, State::Starting, {}},
          {3 * look, ev::Tick{.screen_traced = true}, State::Starting, {}},
          {4 * look, ev::Tick{.screen_traced = true}, State::Starting, {}},
          {5 * look, ev::Tick{}, State::Starting, {}}}},
        {"a crash backs off, then starts again",
         {{1s, ev::ChildExited{killed_by(SIGSEGV)}, State::BackingOff, {}, "in 0 ms"},
          {1s, ev::BackoffOver{}, State::Starting, {K::StartScreen}}}},
        {"a stop signal is passed on and the screen's end ends the parent with 0",
         {{1s, ev::StopSignal{SIGTERM}, State::Stopping, {K::SendSignal}},
          {2s, ev::StopSignal{SIGINT}, State::Stopping, {K::SendSignal}},
          {3s,
           ev::ChildExited{killed_by(SIGTERM)},
           State::Ended,
           {K::Exit},
           "after SIGTERM; ending, status 0"}}},
        {"a screen that does not end after the stop signal is sent SIGKILL after the grace",
         {{1s, ev::StopSignal{SIGHUP}, State::Stopping, {K::SendSignal}},
          {11s, ev::Tick{}, State::Stopping, {K::SendSignal}, "(SIGKILL)"},
          {12s, ev::ChildExited{killed_by(SIGKILL)}, State::Ended, {K::Exit}}}},
        {"SIGTERM to the screen alone, before its handlers, ends the parent with 0",
         {{100ms,
           ev::ChildExited{killed_by(SIGTERM)},
           State::Ended,
           {K::Exit},
           "ended by SIGTERM (signal 15); ending, status 0"}}},
        {"a stop signal pending at a restart ends the parent instead of starting",
         {{1s, ev::ChildExited{killed_by(SIGSEGV)}, State::BackingOff, {}},
          {1s, ev::StopSignal{SIGTERM}, State::Ended, {K::Exit}, "while waiting to start"},
          {1s, ev::BackoffOver{}, State::Ended, {}}}},
        {"an exit ends the parent with its status",
         {{1s, ev::ChildExited{exited(3)}, State::Ended, {K::Exit}}}},
        {"failed starts back off, then are given up",
         {{1s, ev::StartFailure{}, State::Starting, {}},
          {1s, ev::ChildExited{killed_by(SIGABRT)}, State::BackingOff, {}, "in 1000 ms"},
          {2s, ev::BackoffOver{}, State::Starting, {K::StartScreen}},
          {3s, ev::StartFailure{}, State::Starting, {}},
          {3s, ev::ChildExited{killed_by(SIGABRT)}, State::BackingOff, {}, "in 2000 ms"},
          {5s, ev::BackoffOver{}, State::Starting, {K::StartScreen}},
          {6s, ev::StartFailure{}, State::Starting, {}},
          {6s, ev::ChildExited{killed_by(SIGABRT)}, State::BackingOff, {}, "in 4000 ms"},
          {10s, ev::BackoffOver{}, State::Starting, {K::StartScreen}},
          {11s, ev::StartFailure{}, State::Starting, {}},
          {11s, ev::ChildExited{killed_by(SIGABRT)}, State::GivenUp, {K::GiveUp}, "giving up"}}},
        {"a new build said and a clean exit run the program anew",
         {{1s, ev::NewBuild{}, State::Starting, {}},
          {1s, ev::ChildExited{exited(0)}, State::Ended, {K::ExecAnew}}}},
        {"a failed exec of the new build starts the screen again as after a crash",
         {{1s, ev::NewBuild{}, State::Starting, {}},
          {1s, ev::ChildExited{exited(0)}, State::Ended, {K::ExecAnew}},
          {1s,
           ev::ExecFailed{"Permission denied"},
           State::BackingOff,
           {},
           "cannot start the new build of the program: Permission denied"},
          {1s, ev::BackoffOver{}, State::Starting, {K::StartScreen}}}},
        {"a new build said is forgotten with the screen that said it",
         {{1s, ev::NewBuild{}, State::Starting, {}},
          {1s, ev::ChildExited{killed_by(SIGSEGV)}, State::BackingOff, {}},
          {1s, ev::BackoffOver{}, State::Starting, {K::StartScreen}},
          {2s, ev::ChildExited{exited(0)}, State::Ended, {K::Exit}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = Clock::time_point{} + 1h;
        Machine m;
        started(m, t0);
        for (const auto& r : c.rows) {
            SCOPED_TRACE(std::to_string(r.at.count()) + " ms");
            const auto actions = step(m, r.event, t0 + r.at, watch);
            std::vector<K> kinds;
            std::string logged;
            for (const auto& a : actions)
                if (a.kind == K::Log)
                    logged += a.text + "\n";
                else
                    kinds.push_back(a.kind);
            EXPECT_EQ(state_name(m.state), std::string(state_name(r.want)));
            EXPECT_EQ(kinds, r.actions);
            EXPECT_NE(logged.find(r.logged), std::string::npos) << logged;
        }
    }
}

TEST(SupervisorStates, LookAgainByTheNextDeadline) {
    using namespace vantel::supervisor;
    const Watch watch;
    const auto t0 = Clock::time_point{} + 1h;
    Machine m;
    started(m, t0);
    EXPECT_EQ(next_look(m, watch), t0 + watch.stall_limit / 4);
    step(m, event::StopSignal{SIGTERM}, t0 + 1s, watch);
    EXPECT_EQ(next_look(m, watch), t0 + 1s + watch.stop_grace);
    Machine crashed;
    started(crashed, t0);
    step(crashed, event::ChildExited{killed_by(SIGSEGV)}, t0, watch);
    EXPECT_EQ(next_look(crashed, watch), t0);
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
            const int status =
                vantel::supervisor::run({"prog", "uno"}, as_screen([&](const auto& args) {
                                            if (record(path, args) < 3) {
                                                std::signal(SIGSEGV, SIG_DFL);
                                                raise(SIGSEGV);
                                            }
                                            return 7;
                                        }));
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
            const int status = vantel::supervisor::run(
                {"prog"}, as_screen([&](const auto& args) {
                    record(path, args);
                    kill(getppid(), SIGTERM); // passed on to this process, which it ends
                    for (;;)
                        pause();
                    return 1;
                }));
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
            const int status = vantel::supervisor::run({"prog"}, as_screen([&](const auto& args) {
                                                           record(path, args);
                                                           // Ended by the signal passed on; if none
                                                           // comes, it ends on its own in a while.
                                                           for (int i = 0; i < 200; ++i)
                                                               std::this_thread::sleep_for(
                                                                   std::chrono::milliseconds(50));
                                                           return 1;
                                                       }));
            std::exit(status == 0 ? 42 : status);
        },
        ::testing::ExitedWithCode(42), "");
    EXPECT_EQ(starts(path_).size(), 1u);
}

// Short times for the watch, so that its tests take seconds; the stall limit still leaves a
// screen that beats room for a machine busy with other tests (and this one under a sanitizer).
constexpr vantel::supervisor::Watch kQuickWatch{
    .beat_interval = 100ms, .stall_limit = 3000ms, .stop_grace = 1000ms, .abort_grace = 1000ms};

// The stall limit of the test that tells a wedged screen from a beating one: a beating screen
// must never go 8 s without being scheduled, even as a sanitizer build at the lowest priority
// beside the end-to-end tests (at 3 s one was taken for wedged there).
constexpr vantel::supervisor::Watch kStallWatch{
    .beat_interval = 100ms, .stall_limit = 8000ms, .stop_grace = 1000ms, .abort_grace = 1000ms};

TEST_F(SupervisorRun, AWedgedScreenIsEndedAndStartedAgainWhileABeatingOneIsLeftAlone) {
    const std::string path = path_;
    EXPECT_EXIT(
        {
            const int status =
                vantel::supervisor::run({"prog"}, as_screen([&](const auto& args) {
                                            if (record(path, args) == 1)
                                                for (;;)
                                                    pause(); // wedged: never beats
                                            // Beats for longer than the stall limit, then ends.
                                            const auto end = std::chrono::steady_clock::now() +
                                                             kStallWatch.stall_limit + 2s;
                                            while (std::chrono::steady_clock::now() < end) {
                                                vantel::supervisor::beat();
                                                std::this_thread::sleep_for(100ms);
                                            }
                                            return 7;
                                        }),
                                        kStallWatch);
            std::exit(status);
        },
        ::testing::ExitedWithCode(7), "has not answered for 8 s; ending it \\(SIGABRT");
    EXPECT_EQ(starts(path_), (std::vector<std::string>{"prog ", "prog --oculto "}));
}

TEST_F(SupervisorRun, AScreenThatDoesNotEndAfterTheStopSignalIsEndedAfterTheGraceTime) {
    const std::string path = path_;
    EXPECT_EXIT(
        {
            const int status = vantel::supervisor::run(
                {"prog"}, as_screen([&](const auto& args) {
                    record(path, args);
                    std::signal(SIGTERM, SIG_IGN); // as a screen whose loop no longer runs
                    kill(getppid(), SIGTERM);
                    for (;;) {
                        vantel::supervisor::beat();
                        std::this_thread::sleep_for(100ms);
                    }
                    return 1;
                }),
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

TEST(SupervisorProgram, AScreenProgramThatCannotBeRunIsSaidWithItsReason) {
    // There, but not executable (a broken install, a folder mounted noexec): not "missing".
    char dir[] = "/tmp/supervisor-noexec-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string parent = std::string(dir) + "/vantel-fichaje-pc";
    const std::string screen = std::string(dir) + "/vantel-fichaje-pc-pantalla";
    ASSERT_TRUE(std::filesystem::copy_file(VANTEL_PROGRAM, parent));
    std::ofstream(screen) << "#!/bin/sh\n";
    std::filesystem::permissions(screen, std::filesystem::perms(0644));
    gchar* err = nullptr;
    gint status = 0;
    const char* argv[] = {parent.c_str(), nullptr};
    // As a user other than root, whom no permission stops: run it as nobody.
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    const GSpawnChildSetupFunc as_nobody = [](gpointer) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    };
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT,
                             geteuid() == 0 ? as_nobody : nullptr, nullptr, nullptr, &err, &status,
                             nullptr));
    const std::string said = err ? err : "";
    g_free(err);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(status, exited(126)) << said;
    EXPECT_NE(said.find("vantel-fichaje-pc-pantalla cannot be run: Permission denied"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("missing"), std::string::npos) << said;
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
