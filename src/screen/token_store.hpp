// The bearer token file `pantalla.token` in the application data directory.
#pragma once

#include "base/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vantel {

// Removes leading and trailing characters with the Unicode White_Space property.
// Input that is not valid UTF-8 is returned unchanged.
std::string trim_white_space(std::string_view utf8);

// The longest token kept: far above any bearer token a service hands out.
inline constexpr std::size_t kTokenMax = 4096;

// Whether `token` can go into an Authorization header as it is: 1 to kTokenMax bytes with no
// line break and no other control character but the tab. Inner spaces are part of a token.
bool is_token_shape(std::string_view token);

// The stored token, or nothing for every failure (no file, unreadable, not UTF-8, blank). A
// stored text that is not a token (see is_token_shape), or a file that is not a regular one (a
// link, a folder, a pipe) counts as none: logged once, without the text, and the file is left
// as it is.
std::optional<std::string> leer_token();

// The stored text whatever its shape, trimmed, or "": only for masking it in log lines.
std::string stored_token_text();

// The start of the refusal of a store into a folder that cannot be written, followed by a space
// and the folder's path: the page says so instead of asking for a new code.
inline constexpr const char* kUnwritableMark = "carpeta-no-escribible:";

// Stores the trimmed token, or deletes the file when `token` is absent or blank.
// The error's text is the refusal the page sees. The file is 0600 from its creation and replaced
// atomically. A deletion that fails is logged, and the token is not read again in this run.
Result<void> guardar_token(const std::optional<std::string>& token);

// Removes the temporary files that a store interrupted by a kill or a power cut left beside
// the token. They never hold the only copy: the rename is what commits a store. Call it once at
// start, before anything can store. Returns how many were removed.
int remove_interrupted_token_stores();

} // namespace vantel
