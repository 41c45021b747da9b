// The window commands and the show-main sequence: each posts its window operations to the UI
// loop (desktop/threads/ui_queue.hpp) in order and returns without waiting for the desktop.
#pragma once

#include "base/result.hpp"
#include "desktop/window_set.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantel::desktop {

class ScreenWake;

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

struct Point {
    int x = 0, y = 0;
};
// Top-left corner that centres a frame of outer size w × h in `workarea` (division rounds
// toward zero).
Point centred_origin(Rect workarea, int outer_width, int outer_height);

// Whether the window manager's _NET_FRAME_EXTENTS (left, right, top, bottom) tell the frame:
// all four borders present and not all zero. A framed window never has four zero borders here,
// since only `main`, which has a title bar, is centred by its frame.
bool frame_extents_known(std::span<const long> extents);

// Index of the monitor (by geometry) that holds `frame`: the one with the largest overlap, or
// `primary` when it overlaps none. -1 when there are no monitors.
int monitor_holding(Rect frame, const std::vector<Rect>& monitors, int primary);

// Whether the window's last keep-above operation turned it on (code mode). UI thread only.
bool kept_above(GtkWindow* window);

// Whether the page is in code mode: its last window command was mostrar_popup (a code, or the
// clock-in after it, on screen, or waiting hidden behind a locked session), not ocultar_popup.
// UI thread only.
bool in_code_mode();

// Show, un-minimise, focus `main`; every failure ignored. Callable from any thread.
void show_main_sequence(const WindowSet& windows);

// What the window commands ask of the desktop session (desktop/screen_wake.hpp): mostrar_popup
// wakes the screen and keeps it awake, or, over a locked session, hides the window instead;
// ocultar_popup lets the screen sleep again. Set once at start, cleared before `wake` goes; null:
// none.
void set_screen_wake(ScreenWake* wake);

// The page's window commands; callable from any thread. An error's text is the refusal.
Result<void> mostrar_popup(const WindowSet& windows, bool enfocar);
void ocultar_popup(const WindowSet& windows);
void mostrar_principal(const WindowSet& windows);

} // namespace vantel::desktop
