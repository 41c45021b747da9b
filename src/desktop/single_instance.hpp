// One running instance per user session: later launches hand over to it over D-Bus.
#pragma once

#include "base/result.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantel::desktop {

std::string single_instance_bus_name();                 // <app id>.SingleInstance
std::string object_path_for(std::string_view bus_name); // "/" + dots→"/", "-"→"_"

class SingleInstance {
  public:
    enum class Role { Primary, Forwarded, NoBus };
    // What a later launch asked for.
    struct Launch {
        bool restart = false; // a screen its parent started again: it only asks to be running
    };
    // The last argument of a launch forwarded by a screen that its parent started again.
    static constexpr const char* kRestartMark = "--vantel-reiniciada";
    // Runs for each later launch; false refuses it (the running instance is ending), which
    // fails that launch's hand-over.
    using OnLaunch = std::function<bool(const Launch&)>;
    struct Claim {
        Role role = Role::NoBus;
        std::unique_ptr<SingleInstance> primary; // only for Role::Primary
    };
    // Claims the name synchronously (before GTK is initialised). As the primary, serves
    // ExecuteCallback until `primary` is destroyed, running `on_launch` on its own serving thread
    // for each call. As a later launch, forwards `argv` and the working directory and reports
    // Forwarded. Fails when that hand-over fails or is refused: the start fails with the error's
    // text.
    static Result<Claim> claim(const std::vector<std::string>& argv, OnLaunch on_launch);
    ~SingleInstance();

  private:
    SingleInstance() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vantel::desktop
