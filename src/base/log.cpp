/*
 * Turns events into structured GLib records, and admits text from a page only after limiting and
 * masking it. Everything ends in record(), which hands GLib one array of fields. A page's record
 * enters through page_record(), which checks the level, asks admit() for a place under the
 * caller's RateLimit and has page_text() clean the text. The limiter carries its tokens and its
 * count of refusals from call to call, so the next record let through can report what was lost.
 * The result of take_locale() is meant for note_locale(), once logging can be used.
 */
#include "base/log.hpp"

#include "base/glib_ptr.hpp"

#include <langinfo.h>

#include <algorithm>
#include <clocale>
#include <utility>
#include <vector>

namespace vantel::log {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_alnum(char c) {
    return is_digit(c) || is_letter(c);
}

// The search goes on after the inserted text, so a replacement that contains `what` is not
// replaced again. `what` must not be empty, or the loop would never end.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// Length of a pairing-code shape starting at `i` (four letters, an optional hyphen, four
// digits, standing alone), or 0.
std::size_t pairing_code_at(std::string_view s, std::size_t i) {
    // Only a shape standing alone counts: in ABCDE1234 the start at A fails on the fifth letter,
    // and the start at B fails here.
    if (i > 0 && is_alnum(s[i - 1])) return 0;
    std::size_t j = i;
    for (int k = 0; k < 4; ++k, ++j)
        if (j >= s.size() || !is_letter(s[j])) return 0;
    if (j < s.size() && s[j] == '-') ++j;
    for (int k = 0; k < 4; ++k, ++j)
        if (j >= s.size() || !is_digit(s[j])) return 0;
    if (j < s.size() && is_alnum(s[j])) return 0;
    return j - i;
}

std::string mask_codes_and_pins(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        // The code shape is tried first, as its four digits alone would not be masked. ABCD-123456
        // is no code, but its six digits still become a PIN mask.
        if (const auto n = pairing_code_at(s, i)) {
            out += "[código]";
            i += n;
            continue;
        }
        if (is_digit(s[i])) {
            // The run is taken whole, so 1234567 stays as it is instead of losing its first six
            // digits.
            std::size_t j = i;
            while (j < s.size() && is_digit(s[j]))
                ++j;
            out += j - i == 6 ? std::string_view("[pin]") : s.substr(i, j - i);
            i = j;
            continue;
        }
        out += s[i++];
    }
    return out;
}

// Control characters (C0, DEL, C1 and the line and paragraph separators) become spaces.
std::string one_line(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    while (p < end) {
        // Stepping by character relies on valid UTF-8, which page_text() ensures beforehand.
        const char* next = g_utf8_next_char(p);
        const gunichar c = g_utf8_get_char(p);
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029)
            out += ' ';
        else
            out.append(p, static_cast<std::size_t>(next - p));
        p = next;
    }
    return out;
}

// At most `max` bytes, cut at a character boundary, "…" added when cut.
std::string cut(std::string text, std::size_t max) {
    if (text.size() <= max) return text;
    const std::string_view ellipsis = "…";
    // The ellipsis takes 3 bytes, so a limit of 240 keeps at most 237 bytes of text. `max` must
    // not be smaller than the ellipsis. Bytes of the form 10xxxxxx continue a character, so the
    // cut moves back to where one starts.
    std::size_t end = max - ellipsis.size();
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    text += ellipsis;
    return text;
}

// The journal takes PRIORITY as a syslog number in text form.
const char* priority(Level level) {
    switch (level) {
    case Level::Debug:
        return "7";
    case Level::Note:
        return "5";
    case Level::Warning:
        return "4";
    }
    return "5";
}

GLogLevelFlags glib_level(Level level) {
    switch (level) {
    case Level::Debug:
        return G_LOG_LEVEL_DEBUG;
    case Level::Note:
        return G_LOG_LEVEL_MESSAGE;
    case Level::Warning:
        return G_LOG_LEVEL_WARNING;
    }
    return G_LOG_LEVEL_MESSAGE;
}

} // namespace

std::string take_locale() {
    if (!std::setlocale(LC_ALL, "")) {
        // One category names a locale that is not installed: that one stays C, the others not.
        std::setlocale(LC_ALL, "C");
        for (int category : {LC_CTYPE, LC_NUMERIC, LC_TIME, LC_COLLATE, LC_MONETARY, LC_MESSAGES})
            std::setlocale(category, "");
    }
    const char* codeset = nl_langinfo(CODESET);
    // Copied at once, because a later setlocale() may overwrite the string that nl_langinfo()
    // returned.
    std::string charset = codeset ? codeset : "";
    const GCharPtr folded(g_ascii_strdown(charset.c_str(), -1));
    if (std::string_view(folded.get()) == "utf-8" || std::string_view(folded.get()) == "utf8")
        return "";
    // Without C.UTF-8 on the system the locale's own character type stays in force, so nothing is
    // reported as given up.
    if (!std::setlocale(LC_CTYPE, "C.UTF-8")) return "";
    return charset.empty() ? "?" : charset;
}

void note_locale(const std::string& charset) {
    if (!charset.empty())
        record(Level::Debug, "locale",
               "locale: its character set " + charset + " is not UTF-8; C.UTF-8 for text instead");
}

void init() {
    g_log_writer_default_set_use_stderr(TRUE);
}

void record(Level level, std::string_view event, std::string_view text,
            std::initializer_list<Field> fields, std::source_location where) {
    // The fields are passed with length -1, meaning NUL-terminated, which a string_view need not
    // be. These copies also keep the pointers valid until the call below returns.
    const std::string message(text);
    const std::string name(event);
    const std::string line = std::to_string(where.line());
    std::vector<GLogField> out = {
        {"PRIORITY", priority(level), -1},      {"GLIB_DOMAIN", kDomain, -1},
        {"SYSLOG_IDENTIFIER", kIdentifier, -1}, {"MESSAGE", message.c_str(), -1},
        {"VANTEL_EVENT", name.c_str(), -1},     {"CODE_FILE", where.file_name(), -1},
        {"CODE_LINE", line.c_str(), -1},        {"CODE_FUNC", where.function_name(), -1},
    };
    for (const auto& f : fields)
        out.push_back({f.key, f.value.c_str(), -1});
    g_log_structured_array(glib_level(level), out.data(), out.size());
}

RateLimit::RateLimit(int burst, gint64 interval_us)
    : burst_(burst), interval_us_(interval_us), tokens_(burst) {}

bool RateLimit::take(gint64 now_us) {
    if (!started_) {
        started_ = true;
        last_us_ = now_us;
    }
    // A clock that has not advanced earns nothing, and an interval of 0 or less means the burst is
    // never refilled.
    if (now_us > last_us_ && interval_us_ > 0) {
        const gint64 earned = (now_us - last_us_) / interval_us_;
        if (earned > 0) {
            tokens_ = static_cast<int>(std::min<gint64>(burst_, tokens_ + earned));
            // Part of an interval is carried over: with one token per second, 2.5 s earn 2 tokens
            // and the clock moves on by 2 s. A full bucket restarts at `now_us`, so idle time is
            // not saved beyond the burst.
            last_us_ = tokens_ == burst_ ? now_us : last_us_ + earned * interval_us_;
        }
    }
    if (tokens_ > 0) {
        --tokens_;
        return true;
    }
    ++dropped_;
    return false;
}

int RateLimit::dropped() {
    return std::exchange(dropped_, 0);
}

bool admit(RateLimit& limit, gint64 now_us, std::string_view source, std::string_view dropped_event,
           std::initializer_list<Field> fields) {
    if (!limit.take(now_us)) return false;
    // The note about refused records takes no token itself, and reading the count resets it, so
    // each loss is reported once.
    if (const int dropped = limit.dropped())
        record(Level::Note, dropped_event,
               std::string(source) + ": " + std::to_string(dropped) +
                   " records dropped (too many at once)",
               fields);
    return true;
}

std::string page_text(std::string_view text, std::string_view token) {
    // Whatever lies well beyond the cut is never looked at, but a token that straddles it is
    // still found whole, and a text that is too long is still seen to be.
    const std::string head(text.substr(0, kPageTextMax + token.size() + 4));
    // The cut above may have split a character; this replaces the broken bytes.
    GCharPtr valid(g_utf8_make_valid(head.c_str(), static_cast<gssize>(head.size())));
    std::string s(valid.get());
    // A very short token would mask ordinary text, and an empty one must not reach replace_all().
    if (token.size() >= 6) replace_all(s, token, "[token]");
    // Masked before the cut, so that no part of a PIN or a code is left readable at the end.
    return cut(mask_codes_and_pins(one_line(s)), kPageTextMax);
}

Result<void> page_record(RateLimit& limit, std::string_view label, std::string_view nivel,
                         std::string_view texto, const std::function<std::string()>& token,
                         gint64 now_us) {
    // An unknown level is refused before the limiter is asked, so it uses up no token and does not
    // count as dropped.
    Level level;
    if (nivel == "nota")
        level = Level::Note;
    else if (nivel == "depuracion")
        level = Level::Debug;
    else
        return failure("nivel must be \"nota\" or \"depuracion\"");
    const std::string window(label);
    // A refused record is still a success for the page. `token` is called only for records that
    // pass.
    if (!admit(limit, now_us, "page " + window, "page-dropped", {{"VANTEL_WINDOW", window}}))
        return {};
    record(level, "page", "page " + window + ": " + page_text(texto, token()),
           {{"VANTEL_WINDOW", window}});
    return {};
}

} // namespace vantel::log
