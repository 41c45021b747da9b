// Owning wrappers for GLib/GObject values, so no code path frees by hand.
#pragma once

#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <utility>

namespace vantel {

struct GFreeDeleter {
    void operator()(void* p) const { g_free(p); }
};
struct GObjectDeleter {
    void operator()(void* p) const { g_object_unref(p); }
};
struct GErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GBytesDeleter {
    void operator()(GBytes* b) const { g_bytes_unref(b); }
};
struct GUriDeleter {
    void operator()(GUri* u) const { g_uri_unref(u); }
};
struct GStrvDeleter {
    void operator()(char** v) const { g_strfreev(v); }
};
struct GVariantDeleter {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct GKeyFileDeleter {
    void operator()(GKeyFile* k) const { g_key_file_unref(k); }
};
struct GMainContextDeleter {
    void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
struct GMainLoopDeleter {
    void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
};
struct GSourceDeleter {
    void operator()(GSource* s) const { g_source_unref(s); }
};
// For a source attached to a context: letting go also takes it off the context.
struct GAttachedSourceDeleter {
    void operator()(GSource* s) const {
        g_source_destroy(s);
        g_source_unref(s);
    }
};
struct GDirDeleter {
    void operator()(GDir* d) const { g_dir_close(d); }
};
struct GDBusNodeInfoDeleter {
    void operator()(GDBusNodeInfo* n) const { g_dbus_node_info_unref(n); }
};

// g_malloc'ed string.
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;
using GUriPtr = std::unique_ptr<GUri, GUriDeleter>;
using GStrvPtr = std::unique_ptr<char*, GStrvDeleter>;
using GVariantPtr = std::unique_ptr<GVariant, GVariantDeleter>;
using MainContextPtr = std::unique_ptr<GMainContext, GMainContextDeleter>;
using MainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopDeleter>;
using SourcePtr = std::unique_ptr<GSource, GSourceDeleter>;
using AttachedSourcePtr = std::unique_ptr<GSource, GAttachedSourceDeleter>;
using GDirPtr = std::unique_ptr<GDir, GDirDeleter>;
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, GDBusNodeInfoDeleter>;

// A strong reference to a GObject (or subclass T). Copy adds a reference.
template <typename T> class GRef {
  public:
    GRef() = default;
    // Takes over a reference the caller already owns (a "transfer full" return).
    static GRef adopt(T* p) {
        GRef r;
        r.p_ = p;
        return r;
    }
    // Adds a reference of its own to a borrowed pointer.
    static GRef share(T* p) {
        GRef r;
        r.p_ = p ? static_cast<T*>(g_object_ref(p)) : nullptr;
        return r;
    }
    GRef(const GRef& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
    GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    GRef& operator=(GRef o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~GRef() {
        if (p_) g_object_unref(p_);
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() { GRef().swap_with(*this); }

  private:
    void swap_with(GRef& o) { std::swap(p_, o.p_); }
    T* p_ = nullptr;
};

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
