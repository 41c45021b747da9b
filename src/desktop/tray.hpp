// The tray icon with its menu "Abrir" / "Salir", through the application-indicator library
// loaded at run time.
#pragma once

#include "base/result.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantel::desktop {

class Tray {
  public:
    struct Handlers {
        std::function<void()> abrir; // show-main sequence
        std::function<void()> salir; // end the program with status 0
    };
    // Creates and registers the icon. `session_bus`: the process's shared session bus connection,
    // already connected (the indicator library's own lookup of it must find it ready), or null
    // without a session bus. The error's text is what the start-up failure shows; a missing
    // library is ErrorKind::LibraryMissing, with every load error in its text.
    static Result<std::unique_ptr<Tray>> create(GdkPixbuf* icon, GDBusConnection* session_bus,
                                                Handlers handlers);
    // Loads the application-indicator library ahead of create(): the error create() would give
    // for it. The library stays loaded.
    static Result<void> load_library();
    ~Tray();

  private:
    Tray() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Opens the first of `names` that loads, by file name. On failure the error (LibraryMissing) is
// the tray's load-failure text followed by every load error, in order. A library opened here
// stays loaded for the process's life.
Result<void*> open_first_library(const std::vector<std::string>& names);

// Whether `entry`, one of the tray watcher's RegisteredStatusNotifierItems, is an item of the bus
// connection `bus_name`. Watchers write an entry as the bus name alone, or followed by the item's
// object path ("name/path", or "name@path" as GNOME's does); only the bus name is compared.
bool watcher_entry_is_ours(std::string_view entry, std::string_view bus_name);

// The application icon (32 × 32 RGBA), drawn by our own code.
GdkPixbuf* app_icon(); // owned by the callee; valid for the program's life

// The sizes the icon is given to the desktop at: the hicolor theme's from 16 to 256 px.
inline constexpr int kAppIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// The application icon at each of kAppIconSizes, in that order, each drawn at its own size from
// the one drawing (the 32 px one is app_icon()): what a window manager or a tray on a 2× screen
// picks from stays sharp. Owned by the callee; valid for the program's life.
const std::vector<GdkPixbuf*>& app_icons();

} // namespace vantel::desktop
