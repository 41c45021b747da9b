// The program's windows, found by label: what the window commands act on. The page views
// (page_host/page_view.hpp) hold the windows, one with each web view.
#pragma once

#include <gtk/gtk.h>

#include <string_view>

namespace vantel::desktop {

class WindowSet {
  public:
    // The window labelled `label`, or null while there is none. Any thread: windows are made on
    // the UI thread during start-up (the main one first) while page commands may already look
    // them up from their worker threads; none is ever destroyed while the program runs.
    virtual GtkWindow* find(std::string_view label) const = 0;

  protected:
    ~WindowSet() = default;
};

} // namespace vantel::desktop
