// Start at login: the autostart desktop entry and the marker that says it was written.
#pragma once

#include "base/result.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantel::desktop {

// One Exec argument quoted by the Desktop Entry rules (double quotes with escapes when needed,
// every percent sign doubled).
std::string exec_quote(std::string_view arg);

// The eight-line entry text, no final line feed.
std::string autostart_entry_text(std::string_view product_name, std::string_view program_path,
                                 std::span<const std::string> args);

// Writes $HOME/.config/autostart/<product name>.desktop atomically for the running program
// ($APPIMAGE when set, else the program that started this screen, else /proc/self/exe).
Result<void> enable_autostart(std::span<const std::string> args);

// Stage 1 of the start-up step: registers on first start and writes `autoarranque.ok`.
// Never fails the start.
void autostart_check(std::span<const std::string> args);

} // namespace vantel::desktop
