// The pipe from a screen process to its supervising parent, as both ends agree on it: what the
// screen writes, the marks the parent leaves in the screen's environment, and where each program
// file finds the other. The parent's end is src/supervisor/supervisor.hpp, the screen's
// src/screen/supervised.hpp.
#pragma once

#include <chrono>
#include <string>

namespace vantel::beat_pipe {

// How often a screen process beats from its main loop.
inline constexpr std::chrono::milliseconds kBeatInterval{10'000};

// What a screen process writes to the pipe.
inline constexpr char kStartFailureByte = 'F';
inline constexpr char kBeatByte = 'B';
inline constexpr char kNewBuildByte = 'N';

// Marks a screen process that a parent started; the value is the number of the pipe's write end
// it inherited, or -1.
inline constexpr const char* kScreenMark = "VANTEL_SCREEN_NOTE_FD";
// The started program's own file, for a screen that writes it down (the start-at-login entry).
inline constexpr const char* kParentProgramMark = "VANTEL_SCREEN_PARENT";
// Marks a screen process that its parent started again.
inline constexpr const char* kRestartedMark = "VANTEL_SCREEN_RESTARTED";

// This process's own file, or empty.
std::string own_file();

// The screen program that the program file `parent` runs: beside it (a build tree) or in the
// package's folder of private programs; empty when there is none.
std::string screen_program_beside(const std::string& parent);

} // namespace vantel::beat_pipe
