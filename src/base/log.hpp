// The program's own log: GLib structured logging under one domain. GLib's default writer sends
// the records to the journal when standard error is a journal stream and to standard error
// otherwise; debug records are dropped unless G_MESSAGES_DEBUG names the domain (or "all").
//
// Read it with `journalctl --user -t vantel-fichaje-pc`, or `journalctl --user
// GLIB_DOMAIN=vantel-pantalla`; `VANTEL_EVENT=<name>` narrows it to one kind of record.
//
// Never log the token, the Authorization header, pairing codes, PINs or employees' names.
#pragma once

#include "base/identity.hpp"
#include "base/result.hpp"

#include <glib.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace vantel::log {

inline constexpr const char* kDomain = "vantel-pantalla";
// SYSLOG_IDENTIFIER of every record: what `journalctl -t` matches.
inline constexpr const char* kIdentifier = identity::kPackageName;

enum class Level {
    Debug,   // only with G_MESSAGES_DEBUG
    Note,    // what support reads: always written
    Warning, // something is wrong with the machine or the service, not with one call
};

// An extra journal field: an upper-case name (VANTEL_…) and its value.
struct Field {
    const char* key;
    std::string value;
};

// Call first in main(), before any thread and before GTK starts: takes the locale the
// environment names (LC_ALL, LC_*, LANG), except that where its character set is not UTF-8 (the
// C locale of a login without LANG, a Latin-1 locale) the character type is C.UTF-8's, so that
// every message reaches standard error and the journal as UTF-8 while dates and numbers stay as
// that locale shows them. Gives the character set given up, or "" when the locale's own was kept.
std::string take_locale();
// Says in the debug log which character set take_locale() gave up, if any.
void note_locale(const std::string& charset);

// Call once at the very start of the process, before any thread: makes every level go to
// standard error when there is no journal (GLib sends debug to standard output otherwise).
void init();

// One record. `event` is a short stable name (VANTEL_EVENT), `text` the line a person reads: it
// says everything on its own, since standard error shows only the text.
void record(Level level, std::string_view event, std::string_view text,
            std::initializer_list<Field> fields = {},
            std::source_location where = std::source_location::current());

// How many records a page may send: a burst, then one per interval.
class RateLimit {
  public:
    RateLimit(int burst, gint64 interval_us);
    // True when one more record may pass at `now_us` (monotonic microseconds).
    bool take(gint64 now_us);
    // How many were refused since the last call; resets the count.
    int dropped();

  private:
    int burst_;
    gint64 interval_us_;
    int tokens_;
    gint64 last_us_ = 0;
    bool started_ = false;
    int dropped_ = 0;
};

// Whether one more record that the page caused may be written at `now_us`. When `limit` lets it
// pass after refusing some, a note comes first: "<source>: N records dropped (too many at
// once)", under the event `dropped_event`, with `fields`.
bool admit(RateLimit& limit, gint64 now_us, std::string_view source, std::string_view dropped_event,
           std::initializer_list<Field> fields = {});

inline constexpr std::size_t kPageTextMax = 240; // bytes of a page record's text

// A page's text made fit for the log: valid UTF-8 on one line (control characters become
// spaces), cut to kPageTextMax bytes at a character boundary, and, as a second line of defence
// behind the page's own care, with `token` (when it is 6 bytes or longer), runs of exactly six
// digits (PINs) and pairing-code shapes (four letters, a hyphen or not, four digits) masked.
std::string page_text(std::string_view text, std::string_view token);

// What the bridge does with a record sent by the page in window `label`: `nivel` "nota" or
// "depuracion". Logs it (with a note of the records dropped before it) unless `limit` refuses
// it; `token` gives the stored token (or "") for masking. Refuses an unknown level.
Result<void> page_record(RateLimit& limit, std::string_view label, std::string_view nivel,
                         std::string_view texto, const std::function<std::string()>& token,
                         gint64 now_us);

} // namespace vantel::log
