// The two windows of the program, each with its web view, found by label.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <mutex>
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
    // Thread-safe: windows are added on the UI thread during start-up (the main one first) while
    // page commands may already look them up from their worker threads; none is ever destroyed.
    GtkWindow* find(std::string_view label) const;
    void add(AppWindow w);

  private:
    mutable std::mutex mutex_;
    std::vector<AppWindow> windows_;
};

} // namespace vantel::desktop
