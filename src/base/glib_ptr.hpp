// Owning wrappers for GLib and GObject values (the templates are in handle.hpp).
#pragma once

#include "base/handle.hpp"

#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <type_traits>

namespace vantel {

// A strong reference to a GObject (or subclass T).
template <typename T> using GRef = RefPtr<T, g_object_ref, g_object_unref>;

// g_malloc'ed string.
using GCharPtr = Handle<char, g_free>;
using GErrorPtr = Handle<GError, g_error_free>;
using GBytesPtr = Handle<GBytes, g_bytes_unref>;
using GUriPtr = Handle<GUri, g_uri_unref>;
using GStrvPtr = Handle<char*, g_strfreev>;
using GVariantPtr = Handle<GVariant, g_variant_unref>;
using MainContextPtr = Handle<GMainContext, g_main_context_unref>;
using MainLoopPtr = Handle<GMainLoop, g_main_loop_unref>;
using SourcePtr = Handle<GSource, g_source_unref>;
// For a source attached to a context: letting go also takes it off the context.
inline void destroy_source(GSource* s) {
    g_source_destroy(s);
    g_source_unref(s);
}
using AttachedSourcePtr = Handle<GSource, destroy_source>;
using GDirPtr = Handle<GDir, g_dir_close>;
using NodeInfoPtr = Handle<GDBusNodeInfo, g_dbus_node_info_unref>;
using KeyFilePtr = Handle<GKeyFile, g_key_file_unref>;

// The id of a source on the default main context (a timeout, an idle callback, a Unix signal
// watch): removed from the context when dropped or reset. A callback that ends its own source
// (returns G_SOURCE_REMOVE) first lets go of its id with `release()`, so that nothing removes
// the source a second time.
inline void remove_source(guint id) {
    g_source_remove(id);
}
using SourceId = ValueHandle<guint, remove_source, 0u>;

namespace source_detail {
template <auto Callback, typename Data> gboolean call(gpointer data) {
    return Callback(static_cast<Data*>(data));
}
template <auto Callback, typename Data> constexpr void check() {
    static_assert(std::is_invocable_r_v<gboolean, decltype(Callback), Data*>,
                  "a source callback takes the data's type and returns gboolean");
}
} // namespace source_detail

// `Callback(data)` after `delay`, then again every `delay` while it returns G_SOURCE_CONTINUE.
template <auto Callback, typename Data>
[[nodiscard]] SourceId add_timeout(std::chrono::milliseconds delay, Data* data) {
    source_detail::check<Callback, Data>();
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT);
    return SourceId(g_timeout_add(static_cast<guint>(ms), &source_detail::call<Callback, Data>,
                                  const_cast<void*>(static_cast<const void*>(data))));
}

// The same in whole seconds, which the main loop may run together with other such timers.
template <auto Callback, typename Data>
[[nodiscard]] SourceId add_timeout_seconds(guint seconds, Data* data) {
    source_detail::check<Callback, Data>();
    return SourceId(g_timeout_add_seconds(seconds, &source_detail::call<Callback, Data>,
                                          const_cast<void*>(static_cast<const void*>(data))));
}

// `Callback(data)` once the main loop has nothing of a higher `priority` to do.
template <auto Callback, typename Data>
[[nodiscard]] SourceId add_idle(Data* data, int priority = G_PRIORITY_DEFAULT_IDLE) {
    source_detail::check<Callback, Data>();
    return SourceId(g_idle_add_full(priority, &source_detail::call<Callback, Data>,
                                    const_cast<void*>(static_cast<const void*>(data)), nullptr));
}

// Out-parameter helper: `GErrorPtr err; f(..., out(err));`
class GErrorOut {
  public:
    explicit GErrorOut(GErrorPtr& target) : target_(target) {}
    ~GErrorOut() {
        if (raw_) target_.reset(raw_);
    }
    operator GError**() { return &raw_; }

  private:
    GErrorPtr& target_;
    GError* raw_ = nullptr;
};
inline GErrorOut out(GErrorPtr& e) {
    return GErrorOut(e);
}

} // namespace vantel
