"""Full clock-in cycles on the real program, as the service and the X server see them: an
employee's request brings the code to the front, the code is renewed, the clock-in is confirmed
(or the request withdrawn) and the window goes away. Shared by the short soak of the end-to-end
suite and by bench/soak.py.

Every wait has a deadline and watches the program: `ProgramEnded` when it dies under a phase,
`Stalled` when a phase does not come within its deadline while the program lives."""

from __future__ import annotations

import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

from .pantalla import MAIN_TITLE
from .waiting import NotReady, scaled

HOLD_S = 1.9  # the confirmation stays this long before the window hides
CODE_PERIOD_MS = 2000  # the service's code period during cycles: a renewal within ~2.3 s

NAMES = (("Ana López", "#e0457b"), ("Beatriz Ruiz", "#2f9e74"), ("Íñigo Pérez", "#d9822b"),
         ("Chloé Martín", "#3b7dd8"), ("José Núñez", "#8e5bd6"))

# Kinds of cycle: one request clocked in; two requests queued, clocked in one after the other;
# one request withdrawn by the employee while its code is shown.
SINGLE, PAIR, WITHDRAW = "single", "pair", "withdraw"


# What keeps the accessibility bridge off in a session (the harness default).
A11Y_OFF = ("NO_AT_BRIDGE", "AT_SPI_BUS_ADDRESS", "WEBKIT_A11Y_BUS_ADDRESS")


def start_accessibility_bus(session):
    """Starts the accessibility bus launcher on the session's bus (it owns org.a11y.Bus and
    starts the at-spi registry on demand), as a desktop with accessibility on has it. Start the
    program with env_remove=A11Y_OFF to let its accessibility bridge use it."""
    launcher = next((p for p in ("/usr/libexec/at-spi-bus-launcher",
                                 "/usr/lib/at-spi2-core/at-spi-bus-launcher") if Path(p).exists()),
                    None)
    if launcher is None:
        raise AssertionError("at-spi-bus-launcher is missing (package at-spi2-core)")
    env = session.env
    for k in A11Y_OFF:
        env.pop(k, None)
    app = session.start_service([launcher, "--launch-immediately"], "at-spi-bus-launcher", env=env)
    session.wait_for(lambda: session.name_owner("org.a11y.Bus"), 30, "the accessibility bus",
                     watch=app)
    return app


class CycleFailure(AssertionError):
    def __init__(self, phase: str, text: str):
        super().__init__(f"{phase}: {text}")
        self.phase = phase
        self.text = text


class ProgramEnded(CycleFailure):
    """The program died (or exited) while a phase was waited for."""


class Stalled(CycleFailure):
    """A phase did not happen within its deadline, the program still running."""


@dataclass
class CycleRecord:
    kind: str
    ids: list
    codes: dict = field(default_factory=dict)  # request id -> GET /codigo answered 200
    shown: bool = False
    hidden: bool = False
    hide_after_s: Optional[float] = None  # from the last clock-in answer to the window hidden
    seconds: float = 0.0


class CycleDriver:
    """Drives cycles on a paired program. `app` may be replaced (restart) between cycles."""

    def __init__(self, session, servicio, app, phase_timeout: float = 30.0):
        self.session = session
        self.servicio = servicio
        self.app = app
        self.phase_timeout = phase_timeout
        self.phase = "idle"
        self.main: Optional[int] = None
        self._n = 0

    # ----- waiting

    def _wait(self, predicate, what: str, timeout: Optional[float] = None, interval: float = 0.1):
        deadline = time.monotonic() + scaled(timeout or self.phase_timeout)
        while True:
            try:
                value = predicate()
            except NotReady:
                value = None
            if value:
                return value
            rc = self.app.returncode
            if rc is not None:
                raise ProgramEnded(self.phase, f"the program ended with status {rc} while waiting "
                                               f"for {what}")
            if time.monotonic() >= deadline:
                limit = scaled(timeout or self.phase_timeout)
                raise Stalled(self.phase, f"no {what} within {limit:.0f} s")
            time.sleep(interval)

    def _codigos(self, sol, since: int) -> list:
        return [p for p in self.servicio.peticiones("/codigo")
                if p.indice >= since and p.consulta.get("solicitud") == str(sol)]

    def mapped(self) -> bool:
        return self.session.is_mapped(self.main)

    # ----- start

    def wait_online(self, token: str, since: int = 0) -> int:
        """Waits for the program's main window and its first long-poll with `token`."""
        self.phase = "start"
        self.main = self._wait(lambda: self.session.find_window(MAIN_TITLE), "main window", 60)
        self._wait(lambda: any(p.token == token and p.indice >= since
                               for p in self.servicio.peticiones("/espera")), "first wait", 60)
        return self.main

    # ----- one cycle

    def cycle(self, kind: str = SINGLE) -> CycleRecord:
        """One full cycle of the given kind; returns what was seen. Raises ProgramEnded/Stalled."""
        t0 = time.monotonic()
        srv = self.servicio
        srv.ajustar_codigo(CODE_PERIOD_MS)
        self.phase = "request"
        self._wait(lambda: not self.mapped(), "hidden window before the request")
        mark = srv.marca()
        count = 2 if kind == PAIR else 1
        ids = []
        for _ in range(count):
            name, colour = NAMES[self._n % len(NAMES)]
            self._n += 1
            ids.append(srv.pedir_codigo(name, colour))
        rec = CycleRecord(kind, ids)
        answered_at = None
        for sol in ids:
            self.phase = "code"
            first = self._wait(lambda: next((p for p in self._codigos(sol, mark) if p.estado == 200),
                                            None), f"code of {sol}")
            self._wait(self.mapped, "main window mapped with the code")
            rec.shown = True
            self.phase = "renewal"
            self._wait(lambda: [p for p in self._codigos(sol, first.indice + 1) if p.estado == 200],
                       f"renewal of the code of {sol}", timeout=CODE_PERIOD_MS / 1000 + 10)
            if not self.mapped():
                raise Stalled(self.phase, "main window hidden while the code is listed")
            before = time.monotonic()
            if kind == WITHDRAW:
                self.phase = "withdrawal"
                srv.retirar(sol)
            else:
                self.phase = "clock-in"
                srv.fichar(sol)
            answer = self._wait(lambda: self._answered_wait(before), "wait answer with the change")
            answered_at = answer.t_respuesta
            rec.codes[sol] = len([p for p in self._codigos(sol, mark) if p.estado == 200])
        self.phase = "hide"
        hidden = self._wait(lambda: time.monotonic() if not self.mapped() else None,
                            "main window hidden", timeout=HOLD_S + 10, interval=0.05)
        rec.hidden = True
        rec.hide_after_s = hidden - answered_at if answered_at is not None else None
        rec.seconds = time.monotonic() - t0
        self.phase = "idle"
        return rec

    def _answered_wait(self, after: float):
        done = [p for p in self.servicio.peticiones("/espera") if p.estado == 200
                and p.t_respuesta is not None and p.t_respuesta >= after]
        return min(done, key=lambda p: p.t_respuesta) if done else None

    # ----- linger

    def linger(self, seconds: float, stop_at: Optional[float] = None) -> int:
        """Stays hidden for `seconds` (or until the monotonic `stop_at`), checking the program
        lives and the window stays hidden; returns the long-polls answered meanwhile."""
        self.phase = "linger"
        t0 = time.monotonic()
        end = t0 + seconds if stop_at is None else min(t0 + seconds, stop_at)
        while time.monotonic() < end:
            rc = self.app.returncode
            if rc is not None:
                raise ProgramEnded(self.phase, f"the program ended with status {rc} "
                                               f"{time.monotonic() - t0:.0f} s into the linger")
            if self.mapped():
                raise Stalled(self.phase, "main window shown during the hidden linger")
            time.sleep(min(0.5, max(0.0, end - time.monotonic())))  # a bounded observation
        self.phase = "idle"
        return len([p for p in self.servicio.peticiones("/espera")
                    if p.t_respuesta is not None and p.t_respuesta >= t0 and p.estado == 200])


__all__ = ["A11Y_OFF", "start_accessibility_bus", "CycleDriver", "CycleRecord", "CycleFailure",
           "ProgramEnded", "Stalled", "SINGLE", "PAIR", "WITHDRAW", "HOLD_S", "CODE_PERIOD_MS",
           "NAMES"]
