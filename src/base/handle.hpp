// Owning wrappers for C handles, so no code path frees by hand. Three shapes: `Handle` owns one
// pointer and frees it with its release function; `ValueHandle` does the same for a plain value
// (an id) that has an empty value; `RefPtr` holds one counted reference and adds or drops
// references with its ref and unref functions. glib_ptr.hpp names the GLib ones.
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

// Sole owner of a plain `T` (an id, a descriptor) that `Release(T)` frees. `Empty` holds nothing
// and is never released.
template <typename T, auto Release, T Empty = T{}> class ValueHandle {
  public:
    ValueHandle() = default;
    explicit ValueHandle(T value) : value_(value) {}
    ValueHandle(const ValueHandle&) = delete;
    ValueHandle& operator=(const ValueHandle&) = delete;
    ValueHandle(ValueHandle&& o) noexcept : value_(std::exchange(o.value_, Empty)) {}
    ValueHandle& operator=(ValueHandle&& o) noexcept {
        if (this != &o) reset(std::exchange(o.value_, Empty));
        return *this;
    }
    ~ValueHandle() { reset(); }

    const T& get() const { return value_; }
    explicit operator bool() const { return value_ != Empty; }
    // Frees what is held, if anything, and holds `value` instead.
    void reset(T value = Empty) {
        if (value_ != Empty) Release(value_);
        value_ = value;
    }
    // Lets go of the value without freeing it: for one that has already ended by itself.
    T release() { return std::exchange(value_, Empty); }

  private:
    T value_ = Empty;
};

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
