// Who this program is: fixed at build time.
#pragma once

#include "version.hpp" // kVersion, from the build

namespace vantel::identity {

inline constexpr const char* kProductName = "Vantel Fichaje Pantalla";
inline constexpr const char* kDescription = "Vantel Fichaje · Pantalla del local";
inline constexpr const char* kPackageName = "vantel-fichaje-pc";
// Names the application data directory and the single-instance bus name.
inline constexpr const char* kAppId = "es.vantel.fichaje.pantalla";

// The one command-line flag the program reads.
inline constexpr const char* kHiddenFlag = "--oculto";

inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kPopupLabel = "popup";

} // namespace vantel::identity
