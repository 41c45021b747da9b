// The per-user directory of the program's own files (token, start-at-login marker).
#pragma once

#include "base/result.hpp"

#include <optional>
#include <string>

namespace vantel {

// XDG_DATA_HOME when it holds an absolute path, else $HOME/.local/share; then the application
// identifier. `xdg_data_home` and `home` are the environment's values (null when unset).
// Empty result: no directory can be determined.
std::optional<std::string> app_data_dir_from(const char* xdg_data_home, const char* home);

// Determines the application data directory from the environment, creates it with its
// parents (0777 before umask) and returns the path of `file_name` inside it. The error text is
// "unknown path" or the system's description.
Result<std::string> locate_app_file(const std::string& file_name);

} // namespace vantel
