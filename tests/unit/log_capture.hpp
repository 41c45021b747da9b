// Test helper: the records of the program's log domain, caught while a LogCapture lives.
// GLib takes one writer per process; it is installed on first use and passes everything it does
// not catch on to GLib's default writer.
#pragma once

#include "base/log.hpp"

#include <glib.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vantel::test {

struct LogRecord {
    GLogLevelFlags level;
    std::map<std::string, std::string> fields;

    std::string operator[](const std::string& key) const {
        auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    }
};

class LogCapture {
  public:
    LogCapture() {
        static std::once_flag installed;
        std::call_once(installed,
                       [] { g_log_set_writer_func(&LogCapture::write, nullptr, nullptr); });
        std::lock_guard lock(state().mutex);
        state().records.clear();
        state().active = true;
    }
    ~LogCapture() {
        std::lock_guard lock(state().mutex);
        state().active = false;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const {
        std::lock_guard lock(state().mutex);
        return state().records;
    }
    // The records whose VANTEL_EVENT is `event`.
    std::vector<LogRecord> of(const std::string& event) const {
        std::vector<LogRecord> out;
        for (auto& r : records())
            if (r["VANTEL_EVENT"] == event) out.push_back(r);
        return out;
    }
    // Every field of every record, one per line: what any reader of the log could see.
    // Every field of every record but the source location (CODE_FILE holds the checkout's
    // path, which may contain any text).
    std::string everything() const {
        std::string out;
        for (const auto& r : records())
            for (const auto& [k, v] : r.fields)
                if (k.rfind("CODE_", 0) != 0) out += k + "=" + v + "\n";
        return out;
    }

  private:
    struct State {
        std::mutex mutex;
        bool active = false;
        std::vector<LogRecord> records;
    };
    static State& state() {
        static State s;
        return s;
    }
    static GLogWriterOutput write(GLogLevelFlags level, const GLogField* fields, gsize n,
                                  gpointer data) {
        LogRecord r{level, {}};
        for (gsize i = 0; i < n; ++i) {
            const auto* v = static_cast<const char*>(fields[i].value);
            r.fields[fields[i].key] =
                fields[i].length < 0 ? std::string(v) : std::string(v, fields[i].length);
        }
        {
            std::lock_guard lock(state().mutex);
            if (state().active && r["GLIB_DOMAIN"] == log::kDomain) {
                state().records.push_back(std::move(r));
                return G_LOG_WRITER_HANDLED;
            }
        }
        return g_log_writer_default(level, fields, n, data);
    }
};

} // namespace vantel::test
