"""The demo as a person runs it on a machine without a display, driven through a pipe: what
scripts/run.sh runs once it has built (scripts/demo.sh), here with the build under test. It starts
a virtual display, the screen and the local service, whose terminal takes the commands."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import time
import uuid
from pathlib import Path

import pytest

from harness import scaled
from harness.pantalla import read_image

DEMO = Path(__file__).resolve().parents[2] / "scripts" / "demo.sh"
DEMO_MARK = "VANTEL_E2E_DEMO"


class Terminal:
    """The demo's terminal: commands go to its standard input, a pipe; what it prints goes to a
    file, read from where the last wait left off."""

    def __init__(self, session, binary: Path, service_config, env_extra=None):
        self.session = session
        self.mark = uuid.uuid4().hex
        self.out = session.logs / "demo.out"
        # The home of the person running the demo, without XDG folders of their own: whatever
        # the demo or a program it starts writes there shows in home_listing().
        self.user_home = session.root / "user-home"
        self.user_home.mkdir()
        (self.user_home / ".profile").write_text("# a file of the person's own\n")
        env = session.env
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(name, None)  # no display: the demo makes its own virtual one
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            env.pop(name, None)
        env["HOME"] = str(self.user_home)
        env[DEMO_MARK] = self.mark
        env.update(env_extra or {})
        argv = ["bash", str(DEMO), str(binary), str(session.tmp / "demo"), str(service_config.port),
                str(service_config.certs)]
        with open(self.out, "wb") as f:
            self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=f,
                                         stderr=subprocess.STDOUT, env=env, cwd=session.tmp,
                                         start_new_session=True)
        self.read_to = 0

    def text(self) -> str:
        return self.out.read_text(errors="replace")

    def home_listing(self) -> list[str]:
        """Every path under the person's home, relative to it."""
        return sorted(str(p.relative_to(self.user_home)) for p in self.user_home.rglob("*"))

    def send(self, line: str) -> None:
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def expect(self, pattern: str, timeout: float = 30) -> re.Match:
        """Waits for `pattern` (a regular expression) in what was printed since the last match."""
        def found():
            if self.proc.poll() is not None:
                raise AssertionError(f"the demo ended ({self.proc.returncode}):\n{self.text()}")
            return re.compile(pattern).search(self.text(), self.read_to)

        try:
            m = self.session.wait_for(found, timeout, f"the demo to print {pattern!r}",
                                      interval=0.1)
        except AssertionError as e:
            raise AssertionError(f"{e}\n--- the demo printed:\n{self.text()}") from None
        self.read_to = m.end()
        return m

    def printed(self, text: str, timeout: float = 30) -> None:
        """Waits for `text` anywhere in what was printed (a line the service prints on its own,
        whose place among the others is not fixed)."""
        self.session.wait_for(lambda: text in self.text(), timeout, f"the demo to print {text!r}")

    def ver(self):
        """A screenshot through `ver`, read back (the black around the window cut off, which
        reads far better)."""
        self.send("ver")
        shot = Path(self.expect(r"Captura: (\S+\.png)").group(1))
        window = shot.with_name(shot.stem + "-window.png")
        self.session.x("convert", str(shot), "-trim", "+repage", str(window), timeout=30)
        return read_image(self.session, window)

    def see(self, *phrases: str, absent: tuple[str, ...] = (), timeout: float = 60):
        """Takes screenshots through `ver` until one shows every phrase and none of `absent`."""
        last = []

        def shows():
            r = self.ver()
            last[:] = [r.text]
            return r if all(r.has(p) for p in phrases) and not any(r.has(a) for a in absent) else None

        try:
            return self.session.wait_for(shows, timeout, f"a screenshot showing {phrases!r}",
                                         interval=0.2)
        except AssertionError as e:
            raise AssertionError(f"{e}\n--- last read:\n{''.join(last)}") from None

    def close(self) -> None:
        """Ends the demo and every process it started, whatever state it is in."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        if not self.proc.stdin.closed:
            self.proc.stdin.close()
        for pid in self.pids():
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass

    def pids(self) -> list[int]:
        """Live processes the demo started (they carry its marker)."""
        needle = f"{DEMO_MARK}={self.mark}".encode()
        found = []
        for d in Path("/proc").iterdir():
            if d.name.isdigit():
                try:
                    if (needle in (d / "environ").read_bytes().split(b"\0")
                            and ") Z " not in (d / "stat").read_text()):
                        found.append(int(d.name))
                except OSError:
                    continue
        return found


@pytest.mark.long
def test_the_whole_demo_through_a_pipe(session, binary, service_config):
    t = Terminal(session, binary, service_config)
    home_before = t.home_listing()
    try:
        code = t.expect(r"Código de enlace: ([A-Z]{4}-[0-9]{4})").group(1)
        t.expect("Órdenes desde la entrada estándar")

        # pair through the screen's form; the service tells when it pairs, beats and waits
        t.send("enlazar")
        t.expect(f"Código {code} escrito en la pantalla", 60)
        t.expect("La pantalla está enlazada", 30)
        t.printed("La pantalla espera solicitudes")

        # two employees ask: the first one's code comes to the front (her «pedir» returns once
        # it shows), the second waits
        t.send("pedir Ana López")
        t.expect("La pantalla muestra su código", 30)
        t.send("pedir Luis Pardo")
        t.expect(r"Luis Pardo pide un código \(solicitud (\S+)\)")
        t.see("Código para fichar", "Ana López", "Después: Luis Pardo")

        # her clock-in: «fichar» returns once it is on screen, and «ver» right after shows it
        t.send("fichar")
        shot = t.ver()
        assert "La pantalla muestra «¡Fichaje hecho!»" in t.text()
        assert shot.has("¡Fichaje hecho!"), shot.text

        # then the second code, his; his clock-in hides the window
        t.see("Código para fichar", "Luis Pardo", absent=("Ana López", "Fichaje hecho"))
        t.send("fichar")
        t.expect("La pantalla muestra «¡Fichaje hecho!»", 30)

        # unlinked through the window, with the two presses
        t.send("desenlazar")
        t.expect("Pantalla desenlazada desde su ventana", 120)
        t.printed("La pantalla se ha desenlazado")  # the service says so too
        t.send("lista")
        t.expect(r"Pantallas enlazadas: 0\.")

        t.send("salir")
        assert t.proc.wait(timeout=scaled(10)) == 0, t.text()
        assert t.text().rstrip().endswith("Demo terminada."), t.text()
        assert "fallaron" not in t.text()
        session.wait_for(lambda: not t.pids(), 5, "every process of the demo to end")
        # the demo kept everything in its own folder: nothing new in the person's home
        assert t.home_listing() == home_before
    finally:
        t.close()


def test_a_failed_command_says_so_and_the_round_ends_with_status_1(session, binary,
                                                                    service_config):
    t = Terminal(session, binary, service_config)
    try:
        t.expect("Órdenes desde la entrada estándar")
        # the service refuses the pairing: «enlazar» says the screen did not pair
        t.send("fallo enlazar error 500")
        t.send("enlazar")
        t.expect("La pantalla no se ha enlazado", 90)
        # no paired screen has shown her code: no clock-in is reported for her
        t.send("pedir Ana López")
        t.expect(r"Ana López pide un código \(solicitud sol-1\)")
        t.send("fichar")
        t.expect("Sin fichaje: ninguna pantalla enlazada ha mostrado el código de sol-1.")
        t.send("lista")
        t.expect("sol-1: Ana López")
        t.expect(r"Pantallas enlazadas: 0\.")
        assert "Fichaje hecho" not in t.text()

        # the end of the pipe says what failed; Ctrl-C then ends the round with status 1
        t.proc.stdin.close()
        t.expect(r"Órdenes que fallaron: 2 \(enlazar, fichar\)\.")
        os.killpg(t.proc.pid, signal.SIGINT)
        assert t.proc.wait(timeout=scaled(10)) == 1, t.text()
        assert t.text().rstrip().endswith(
            "Órdenes que fallaron: enlazar, fichar.\nDemo terminada."), t.text()
        session.wait_for(lambda: not t.pids(), 5, "every process of the demo to end")
    finally:
        t.close()


@pytest.mark.long
def test_a_round_of_the_demo_in_the_c_locale(session, binary, service_config):
    # a shell without a UTF-8 locale (LC_ALL=C): the demo reads the program's log all the same
    t = Terminal(session, binary, service_config, env_extra={"LC_ALL": "C"})
    try:
        code = t.expect(r"Código de enlace: ([A-Z]{4}-[0-9]{4})").group(1)
        t.send("enlazar")
        t.expect(f"Código {code} escrito en la pantalla", 60)
        t.expect("La pantalla está enlazada", 30)
        t.send("pedir Ana López")
        t.expect("La pantalla muestra su código", 30)
        t.see("Código para fichar", "Ana López")
        t.send("fichar")
        t.expect("La pantalla muestra «¡Fichaje hecho!»", 30)
        log = (session.tmp / "demo" / "vantel-fichaje-pc.log").read_bytes()
        assert "página iniciada".encode() in log and b"p?gina" not in log, log[-2000:]
        t.send("salir")
        assert t.proc.wait(timeout=scaled(10)) == 0, t.text()
    finally:
        t.close()
