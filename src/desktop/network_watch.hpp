// Whether the service can be reached, as far as this machine's network knows: GLib's network
// monitor (routes and links, told by the kernel as they change), asked about the service's own
// address. No request to the service (its name may be looked up): the page's requests find out
// the rest.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vantel::desktop {

class NetworkWatch {
  public:
    // A change is judged this long after it came: links and routes come and go in bursts (an
    // interface brought up adds an address, then routes), judged together.
    static constexpr std::chrono::milliseconds kSettle{250};
    // A loss is told only once it has lasted this long since it was first seen: a flapping
    // link or a route replaced by another is not an outage. Getting the network back is told
    // at once.
    static constexpr std::chrono::milliseconds kLossHold{1500};

    using Listener = std::function<void(bool available)>;
    // `service_origin`: the origin whose host and port are judged. `listener` runs on the UI
    // thread for the first verdict and for every change after it. `monitor`: GLib's default
    // network monitor, or another (a test's).
    NetworkWatch(const std::string& service_origin, Listener listener,
                 GNetworkMonitor* monitor = nullptr);
    ~NetworkWatch();
    NetworkWatch(const NetworkWatch&) = delete;
    NetworkWatch& operator=(const NetworkWatch&) = delete;

    // The last verdict told, or nothing before the first.
    std::optional<bool> available() const;

    struct State; // shared with the timers and questions in flight, which may outlive the watch

  private:
    std::shared_ptr<State> state_;
};

} // namespace vantel::desktop
