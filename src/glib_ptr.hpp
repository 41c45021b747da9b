// Owning wrappers for GLib and GObject values (the templates are in handle.hpp).
#pragma once

#include "handle.hpp"

#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>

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
