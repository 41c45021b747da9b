// Typed GObject signal connections. The handler is a plain function whose first parameter is the
// instance's type and whose last is the data's type, checked when it compiles instead of being
// cast through G_CALLBACK. A handler that reaches an object of ours through its data is connected
// with `connect`, whose SignalConnection disconnects it when the owner goes.
#pragma once

#include "base/handle.hpp"

#include <glib-object.h>

#include <tuple>
#include <type_traits>

namespace vantel {

namespace signal_detail {

template <typename... Args> using First = std::tuple_element_t<0, std::tuple<Args...>>;
template <typename... Args>
using Last = std::tuple_element_t<sizeof...(Args) - 1, std::tuple<Args...>>;

inline void free_weak_ref(GWeakRef* ref) {
    g_weak_ref_clear(ref);
    g_free(ref);
}

template <typename Instance, typename Data, typename R, typename... Args>
constexpr void check_handler() {
    static_assert(sizeof...(Args) >= 2, "a handler takes at least the instance and the data");
    static_assert(std::is_same_v<First<Args...>, Instance*>,
                  "the handler's first parameter must be the instance's type");
    static_assert(std::is_same_v<Last<Args...>, Data*>,
                  "the handler's last parameter must be the data's type");
}

} // namespace signal_detail

// One connected handler. Disconnects it when destroyed, unless the instance is already gone.
class SignalConnection {
  public:
    SignalConnection() = default;
    SignalConnection(GObject* instance, gulong id) : instance_(g_new0(GWeakRef, 1)), id_(id) {
        g_weak_ref_init(instance_.get(), instance);
    }
    SignalConnection(SignalConnection&&) noexcept = default;
    SignalConnection& operator=(SignalConnection&& o) noexcept {
        if (this != &o) {
            disconnect();
            instance_ = std::move(o.instance_);
            id_ = o.id_;
        }
        return *this;
    }
    ~SignalConnection() { disconnect(); }

    void disconnect() {
        if (!instance_) return;
        if (gpointer instance = g_weak_ref_get(instance_.get())) {
            if (g_signal_handler_is_connected(instance, id_))
                g_signal_handler_disconnect(instance, id_);
            g_object_unref(instance);
        }
        instance_.reset();
    }

  private:
    Handle<GWeakRef, signal_detail::free_weak_ref> instance_;
    gulong id_ = 0;
};

// Connects `handler(Instance*, ..., Data*)` with `data`; disconnected with the result.
template <typename Instance, typename Data, typename R, typename... Args>
[[nodiscard]] SignalConnection connect(Instance* instance, const char* signal,
                                       R (*handler)(Args...), Data* data) {
    signal_detail::check_handler<Instance, Data, R, Args...>();
    const gulong id = g_signal_connect(instance, signal, G_CALLBACK(handler),
                                       const_cast<void*>(static_cast<const void*>(data)));
    return SignalConnection(G_OBJECT(instance), id);
}

// Connects `handler(Instance*, ..., Data*)` for as long as the instance lives: for data that
// outlives the instance (static data, or an object the instance itself keeps alive).
template <typename Instance, typename Data, typename R, typename... Args>
void connect_for_life(Instance* instance, const char* signal, R (*handler)(Args...), Data* data) {
    signal_detail::check_handler<Instance, Data, R, Args...>();
    g_signal_connect(instance, signal, G_CALLBACK(handler),
                     const_cast<void*>(static_cast<const void*>(data)));
}

// The same without data: the handler's last parameter is a gpointer that receives null.
template <typename Instance, typename R, typename... Args>
void connect_for_life(Instance* instance, const char* signal, R (*handler)(Args...)) {
    connect_for_life(instance, signal, handler, static_cast<void*>(nullptr));
}

} // namespace vantel
