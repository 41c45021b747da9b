// Code mode and the desktop session: a code wakes the screen (a blank monitor lights up, a
// running screen saver ends), the screen stays awake while the code is shown, and a locked
// session stays locked.
#pragma once

#include <gio/gio.h>

#include <memory>

namespace vantel::desktop {

class ScreenWake {
  public:
    // How often the X idle time is reset while a code is shown and no session service keeps the
    // screen awake: well inside the shortest screen-saver timeouts people set.
    static constexpr unsigned kKeepAwakeSeconds = 5;
    // How long one question to a session service may take before it counts as unanswered.
    static constexpr int kQueryTimeoutMs = 700;

    // `session_bus`: the shared session bus connection, or null (then only the X server is asked).
    explicit ScreenWake(GDBusConnection* session_bus);
    ~ScreenWake();
    ScreenWake(const ScreenWake&) = delete;
    ScreenWake& operator=(const ScreenWake&) = delete;

    // Whether the session is locked: as the login manager says, or where it cannot tell, as the
    // session's screen-saver service says (its screen saver is up); false when none answers. Any
    // thread; blocks up to three service timeouts.
    bool session_locked() const;

    // Code mode starts or goes on (UI thread): wakes the screen now; on the first call also asks
    // the session to keep it awake, or, where no service offers that, resets the X idle time
    // every kKeepAwakeSeconds.
    void code_shown();
    // Code mode ends (UI thread): gives back what code_shown took. Nothing when not in code mode.
    void code_hidden();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Ends a running screen saver and lights up a blank monitor (X11 only; nothing elsewhere). UI
// thread.
void wake_x_screen();

} // namespace vantel::desktop
