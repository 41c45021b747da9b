// The per-user directory of the program's own files (token, start-at-login marker).
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace vantel {

// XDG_DATA_HOME when it holds an absolute path, else $HOME/.local/share; then the application
// identifier. `xdg_data_home` and `home` are the environment's values (null when unset).
// Empty result: no directory can be determined.
std::optional<std::string> app_data_dir_from(const char* xdg_data_home, const char* home);

struct LocateError {
    std::string text; // "unknown path" or the system's description
};

// Determines the application data directory from the environment, creates it with its
// parents (0777 before umask) and returns the path of `file_name` inside it.
std::variant<std::string, LocateError> locate_app_file(const std::string& file_name);

} // namespace vantel
