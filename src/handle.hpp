// Owning wrappers for C handles, so no code path frees by hand. Two shapes: `Handle` owns one
// value and frees it with its release function; `RefPtr` holds one counted reference and adds or
// drops references with its ref and unref functions. glib_ptr.hpp names the GLib ones.
#pragma once

#include <memory>
#include <utility>

namespace vantel {

// Calls `Release` on a non-null pointer: the deleter of every `Handle`.
template <auto Release> struct ReleaseWith {
    template <typename P> void operator()(P* p) const {
        if (p) Release(p);
    }
};

// Sole owner of a `T*` that `Release(T*)` frees.
template <typename T, auto Release> using Handle = std::unique_ptr<T, ReleaseWith<Release>>;

// A counted reference to a `T`: copying adds a reference with `Ref`, destruction drops one with
// `Unref`.
template <typename T, auto Ref, auto Unref> class RefPtr {
  public:
    RefPtr() = default;
    // Takes over a reference the caller already owns (a "transfer full" return).
    static RefPtr adopt(T* p) {
        RefPtr r;
        r.p_ = p;
        return r;
    }
    // Adds a reference of its own to a borrowed pointer.
    static RefPtr share(T* p) {
        RefPtr r;
        r.p_ = add_ref(p);
        return r;
    }
    RefPtr(const RefPtr& o) : p_(add_ref(o.p_)) {}
    RefPtr(RefPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    RefPtr& operator=(RefPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~RefPtr() {
        if (p_) Unref(p_);
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() { RefPtr().swap(*this); }
    void swap(RefPtr& o) noexcept { std::swap(p_, o.p_); }

  private:
    static T* add_ref(T* p) { return p ? static_cast<T*>(Ref(p)) : nullptr; }
    T* p_ = nullptr;
};

} // namespace vantel
