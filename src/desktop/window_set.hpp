// The two windows of the program, each with its web view, found by label.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <vector>

namespace vantel::desktop {

struct AppWindow {
    std::string label;
    GtkWindow* window = nullptr; // owned by GTK's toplevel list; never destroyed while we run
    WebKitWebView* view = nullptr;
};

class WindowSet {
  public:
    // Thread-safe after start-up: the set is filled once on the UI thread before any command
    // or second launch is served, and windows are never destroyed.
    GtkWindow* find(std::string_view label) const;
    void add(AppWindow w) { windows_.push_back(std::move(w)); }

  private:
    std::vector<AppWindow> windows_;
};

} // namespace vantel::desktop
