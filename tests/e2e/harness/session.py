"""An isolated desktop for one test: Xvfb, a private session bus, openbox and a private home.

Everything started here carries a marker in its environment; closing the session ends the process
groups it started and then any leftover process carrying the marker (a child that left its group)."""

from __future__ import annotations

import os
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import time
import uuid
from pathlib import Path
from typing import Iterable, Mapping, Optional, Sequence

from .log_lines import Allowed, faults
from .waiting import NotReady, scaled, stays, wait_for
from .x11 import X11

MARKER = "VANTEL_E2E_SESSION"
SCREEN = (1280, 800)
# The X displays of the sessions: from this number on (100 of them), each session taking the first
# free one; unset, each takes the first free display from :0 on (Xvfb finds it).
DISPLAY_VARIABLE = "VANTEL_DISPLAY"
DISPLAY_RANGE = 100
# A Unix socket's path holds at most 107 bytes (sockaddr_un's 108 with the final NUL).
SOCKET_PATH_MAX = 107

# Variables from the caller's environment that a test process may keep. Everything else
# (DISPLAY, WAYLAND_DISPLAY, the real session bus, XDG_*) is replaced by the session's own.
_PASS_THROUGH = ("PATH", "LANG", "LC_ALL", "TZ", "USER", "LOGNAME", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                 "LSAN_OPTIONS")

_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def _no_core_dumps() -> None:
    # Programs expected to abort (start failures) must not leave cores behind.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def first_display() -> Optional[int]:
    """The first display number the sessions may take (VANTEL_DISPLAY, "50" or ":50"), or None."""
    value = os.environ.get(DISPLAY_VARIABLE, "").strip()
    if not value:
        return None
    number = value[1:] if value.startswith(":") else value
    if not number.isdigit() or int(number) > 65535 - DISPLAY_RANGE:
        raise AssertionError(f"{DISPLAY_VARIABLE} must be an X display number (50 or :50): {value!r}")
    return int(number)


def _read_line_from_fd(fd: int, timeout: float, what: str) -> str:
    deadline = time.monotonic() + scaled(timeout)
    data = b""
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"timed out waiting for {what} (got {data!r})")
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            raise AssertionError(f"{what}: pipe closed before a full line (got {data!r})")
        data += chunk
    return data.split(b"\n", 1)[0].decode().strip()


def _reported_line(app: "App", fd: int, timeout: float, what: str) -> str:
    """The first line a helper daemon reports on `fd` once it is ready. When none comes, the
    failure says what the daemon itself said on its standard error (given up to 2 s to end)."""
    try:
        return _read_line_from_fd(fd, timeout, what)
    except AssertionError as e:
        try:
            app.proc.wait(timeout=2)
        except subprocess.TimeoutExpired:
            pass
        rc = app.proc.poll()
        state = "still runs" if rc is None else f"ended with status {rc}"
        raise AssertionError(f"{e}; {app.name} {state}; its stderr:\n"
                             f"{app.stderr()[-3000:].rstrip() or '(empty)'}") from None


class App:
    """A program started in the session. Output goes to files, so nothing blocks on a pipe."""

    def __init__(self, popen: subprocess.Popen, name: str, out: Path, err: Path,
                 clean_output: bool = False):
        self.proc = popen
        self.pid = popen.pid
        self.name = name
        self.stdout_path = out
        self.stderr_path = err
        # Whether the session's teardown holds its output to the clean-output rule (log_lines.py).
        self.clean_output = clean_output

    def stdout(self) -> str:
        return self.stdout_path.read_text(errors="replace")

    def stderr(self) -> str:
        return self.stderr_path.read_text(errors="replace")

    @property
    def returncode(self) -> Optional[int]:
        return self.proc.poll()

    def alive(self) -> bool:
        return self.proc.poll() is None

    def ended_text(self) -> Optional[str]:
        """None while running; a description with its stderr once it ended (for wait_for's alive)."""
        rc = self.proc.poll()
        if rc is None:
            return None
        return f"{self.name} ended with status {rc}; stderr:\n{self.stderr()[-3000:]}"

    def wait_exit(self, timeout: float = 10.0) -> int:
        try:
            return self.proc.wait(timeout=scaled(timeout))
        except subprocess.TimeoutExpired:
            raise AssertionError(
                f"{self.name} (pid {self.pid}) still running after {scaled(timeout):.1f}s; "
                f"stderr so far:\n{self.stderr()[-3000:]}") from None

    def signal_group(self, sig: int) -> None:
        try:
            os.killpg(self.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass

    def stop(self, grace: float = 3.0) -> None:
        """Ends the program's whole process group: SIGTERM, then SIGKILL after the grace time."""
        if self.proc.poll() is None:
            self.signal_group(signal.SIGTERM)
            try:
                self.proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                pass
        # The group may outlive its leader (helper processes); end the rest without mercy.
        self.signal_group(signal.SIGKILL)
        try:
            self.proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass


class Session(X11):
    """One private desktop. Use as the `session` fixture; see the methods below."""

    def __init__(self, root: Path, artifacts: Path, test_name: str = "test",
                 binary: Optional[Path] = None):
        self.root = Path(root)
        self.artifacts = Path(artifacts)
        self.test_name = re.sub(r"[^A-Za-z0-9_.-]+", "_", test_name)[:120]
        self.binary = binary
        self.id = uuid.uuid4().hex
        self._apps: list[App] = []
        self._services: list[App] = []
        self._allowed_lines: list[Allowed] = []
        self._bus = None
        self.home = self.root / "home"
        self.data_home = self.root / "data"
        self.config_home = self.root / "config"
        self.cache_home = self.root / "cache"
        self.runtime_dir = self.root / "runtime"
        self.tmp = self.root / "tmp"
        self.logs = self.root / "logs"
        for d in (self.home, self.data_home, self.config_home, self.cache_home, self.tmp, self.logs):
            d.mkdir(parents=True, exist_ok=True)
        self.runtime_dir.mkdir(mode=0o700, exist_ok=True)
        os.chmod(self.runtime_dir, 0o700)
        self.display: str = ""
        self.bus_address: str = ""

    # ----- environment -----

    @property
    def env(self) -> dict[str, str]:
        """The environment every process of the session gets (a fresh copy each time)."""
        env = {k: os.environ[k] for k in _PASS_THROUGH if k in os.environ}
        env.setdefault("PATH", "/usr/local/bin:/usr/bin:/bin")
        env.setdefault("LANG", "C.UTF-8")
        env.update({
            MARKER: self.id,
            "HOME": str(self.home),
            "XDG_DATA_HOME": str(self.data_home),
            "XDG_CONFIG_HOME": str(self.config_home),
            "XDG_CACHE_HOME": str(self.cache_home),
            "XDG_RUNTIME_DIR": str(self.runtime_dir),
            "TMPDIR": str(self.tmp),
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            "AT_SPI_BUS_ADDRESS": "unix:path=/nonexistent",
            "WEBKIT_A11Y_BUS_ADDRESS": "",
            # Keep GSettings writes and GVfs out of the desktop services of the machine.
            "GSETTINGS_BACKEND": "memory",
            "GIO_USE_VFS": "local",
        })
        if self.display:
            env["DISPLAY"] = self.display
        if self.bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        return env

    @property
    def app_data_dir(self) -> Path:
        """The program's application data directory under this session's XDG_DATA_HOME."""
        return self.data_home / "es.vantel.fichaje.pantalla"

    @property
    def token_path(self) -> Path:
        return self.app_data_dir / "pantalla.token"

    def write_token(self, text: str) -> Path:
        self.app_data_dir.mkdir(parents=True, exist_ok=True)
        self.token_path.write_bytes(text.encode("utf-8"))
        return self.token_path

    # ----- processes -----

    def _popen(self, argv: Sequence[str], name: str, env: Mapping[str, str], cwd: Optional[Path],
               pass_fds: Iterable[int] = (), clean_output: bool = False) -> App:
        n = len(self._apps) + len(self._services)
        out = self.logs / f"{n:02d}-{name}.out"
        err = self.logs / f"{n:02d}-{name}.err"
        with open(out, "wb") as fo, open(err, "wb") as fe:
            p = subprocess.Popen(list(argv), stdin=subprocess.DEVNULL, stdout=fo, stderr=fe,
                                 env=dict(env), cwd=str(cwd or self.tmp), start_new_session=True,
                                 pass_fds=tuple(pass_fds), preexec_fn=_no_core_dumps)
        return App(p, name, out, err, clean_output)

    def start_service(self, argv: Sequence[str], name: str, pass_fds: Iterable[int] = (),
                      env: Optional[Mapping[str, str]] = None) -> App:
        """Starts an infrastructure process (ended after the programs at teardown)."""
        app = self._popen(argv, name, env if env is not None else self.env, None, pass_fds)
        self._services.append(app)
        return app

    def start(self, argv: Sequence[str], name: Optional[str] = None,
              env_extra: Optional[Mapping[str, str]] = None,
              env_remove: Iterable[str] = (), cwd: Optional[Path] = None,
              clean_output: bool = False) -> App:
        """Starts any program in the session (argv[0] found on PATH or absolute). With
        clean_output, its output is held to the clean-output rule at teardown (as the program
        under test's always is)."""
        env = self.env
        env.update(env_extra or {})
        for k in env_remove:
            env.pop(k, None)
        app = self._popen(argv, name or Path(argv[0]).name, env, cwd, clean_output=clean_output)
        self._apps.append(app)
        return app

    def start_app(self, *args: str, env_extra: Optional[Mapping[str, str]] = None,
                  env_remove: Iterable[str] = (), binary: Optional[Path] = None,
                  cwd: Optional[Path] = None) -> App:
        """Starts the program under test (the --binary option) with the given arguments."""
        prog = binary or self.binary
        if prog is None:
            import pytest
            pytest.skip("no --binary given")
        return self.start([str(prog), *args], name=Path(prog).name, env_extra=env_extra,
                          env_remove=env_remove, cwd=cwd, clean_output=True)

    def start_python(self, script: Path, *args: str, name: Optional[str] = None, **kw) -> App:
        """Runs a helper script with this interpreter (Debian's, which has python3-gi)."""
        return self.start([sys.executable, str(script), *args], name=name or Path(script).stem, **kw)

    # ----- the clean-output rule -----

    def allow_log_line(self, pattern: str, reason: str) -> None:
        """Lets CRITICAL/WARNING lines matching `pattern` through in this test only: for a test
        that provokes them on purpose; say why."""
        self._allowed_lines.append(Allowed(pattern, reason))

    def output_faults(self) -> list[str]:
        """The CRITICAL and WARNING lines the program under test printed that no allowed line
        covers, each prefixed with the process's name (read once the processes have ended)."""
        found = []
        for app in self._apps:
            if app.clean_output:
                text = app.stdout() + "\n" + app.stderr()
                found += [f"{app.name} (pid {app.pid}): {line}"
                          for line in faults(text, self._allowed_lines)]
        return found

    # ----- waiting -----

    def wait_for(self, predicate, timeout: float = 10.0, what: str = "condition",
                 interval: float = 0.05, watch: Optional[App] = None):
        """Polls predicate until truthy (returned) or fails after timeout with `what` in the
        message. With watch=app, fails at once (with the app's stderr) if that app ends, and a
        timeout says what the app has said on its stderr so far (a daemon that never got ready)."""
        try:
            return wait_for(predicate, timeout, what, interval, watch.ended_text if watch else None)
        except AssertionError as e:
            if watch is None or not watch.alive():
                raise
            raise AssertionError(f"{e}; {watch.name} still runs; its stderr so far:\n"
                                 f"{watch.stderr()[-3000:].rstrip() or '(empty)'}") from None

    def stays(self, predicate, duration: float, what: str = "condition", interval: float = 0.1):
        """Asserts predicate stays truthy for the whole duration."""
        stays(predicate, duration, what, interval)

    # ----- D-Bus -----

    @property
    def bus(self):
        """A Gio.DBusConnection of the test process on the session's private bus."""
        if self._bus is None:
            from gi.repository import Gio
            self._bus = Gio.DBusConnection.new_for_address_sync(
                self.bus_address,
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        return self._bus

    def name_owner(self, name: str) -> Optional[str]:
        """Unique name owning a well-known bus name, or None."""
        from gi.repository import GLib
        try:
            reply = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "GetNameOwner",
                                       GLib.Variant("(s)", (name,)), GLib.VariantType("(s)"),
                                       0, 5000, None)
            return reply.unpack()[0]
        except GLib.Error:
            return None

    # ----- lifecycle -----

    def open(self, window_manager: bool = True) -> "Session":
        """Starts the desktop; without window_manager, no openbox (for a test that brings a
        whole desktop shell of its own, harness/desktops.py)."""
        try:
            self._start_x()
            self._start_bus()
            if window_manager:
                self._start_wm()
        except BaseException:
            self.close()
            raise
        return self

    def _start_x(self) -> None:
        # Xvfb compiles its keymap with xkbcomp as it starts; when eight sessions start at once
        # on a loaded machine, that compile has failed once ("XKB: Failed to compile keymap"),
        # and Xvfb ends before it reports a display. That is the desktop failing, not the
        # program under test: start it again, twice at most, keeping what it said.
        # With VANTEL_DISPLAY set, each number from it on is tried in turn: Xvfb refuses one
        # that another X server holds, which is no failure.
        first = first_display()
        numbers = iter(range(first, first + DISPLAY_RANGE)) if first is not None else None
        failures: list[str] = []
        attempt = 0
        while len(failures) < 3:
            chosen: list[str] = []
            if numbers is not None:
                n = next(numbers, None)
                if n is None:
                    raise AssertionError(
                        f"no free X display from :{first} to :{first + DISPLAY_RANGE - 1} "
                        f"({DISPLAY_VARIABLE}); failures:\n" + "\n".join(failures))
                chosen = [f":{n}"]
            r, w = os.pipe()
            try:
                xvfb = self.start_service(
                    ["Xvfb", *chosen, "-displayfd", str(w), "-screen", "0",
                     f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp", "-noreset"],
                    f"Xvfb-{attempt}" if attempt else "Xvfb", pass_fds=[w])
                attempt += 1
                os.close(w)
                w = -1
                try:
                    number = _reported_line(xvfb, r, 20, "Xvfb to report its display number")
                except AssertionError as e:
                    if xvfb.proc.poll() is None:
                        raise
                    err = xvfb.stderr()
                    if chosen and ("already active" in err or "already running" in err):
                        continue
                    failures.append(str(e))
                    continue
            finally:
                os.close(r)
                if w >= 0:
                    os.close(w)
            if not number.isdigit():
                raise AssertionError(f"Xvfb reported {number!r}; stderr: {xvfb.stderr()}")
            if failures:
                print(f"Xvfb started on attempt {attempt}; before:\n" + "\n".join(failures))
            xvfb.name = "Xvfb"
            self.display = f":{number}"
            return
        raise AssertionError("Xvfb did not start in 3 attempts:\n" + "\n".join(failures))

    def _start_bus(self) -> None:
        self.bus_address = self.start_bus_daemon("bus", "session")

    def start_bus_daemon(self, name: str, bus_type: str = "session") -> str:
        """Starts a private dbus-daemon listening in the runtime folder (socket `name`); returns
        its address. bus_type "system" gives a stand-in system bus, which some desktop shells
        need."""
        socket = self.runtime_dir / name
        size = len(os.fsencode(socket))
        if size > SOCKET_PATH_MAX:
            raise AssertionError(
                f"the socket path {socket} has {size} bytes, over the {SOCKET_PATH_MAX} a Unix "
                f"socket allows: shorten the folder the tests run in (TMPDIR, or pytest's "
                f"--basetemp; this session's folder {self.root} has {len(os.fsencode(self.root))})")
        conf = self.root / f"{name}-bus.conf"
        conf.write_text(_BUS_CONFIG.format(socket=socket).replace(
            "<type>session</type>", f"<type>{bus_type}</type>"))
        r, w = os.pipe()
        try:
            daemon = self.start_service(
                ["dbus-daemon", f"--config-file={conf}", "--nofork", "--nopidfile",
                 f"--print-address={w}"], f"dbus-daemon-{name}", pass_fds=[w])
            os.close(w)
            w = -1
            return _reported_line(daemon, r, 20, f"dbus-daemon ({name}) to print its address")
        finally:
            os.close(r)
            if w >= 0:
                os.close(w)

    def _start_wm(self) -> None:
        wm = self.start_service(["openbox", "--sm-disable"], "openbox")
        wait_for(lambda: self.wm_check_window(), 20, "openbox to set _NET_SUPPORTING_WM_CHECK",
                 alive=wm.ended_text)

    def close(self) -> None:
        """Ends everything the session started, programs first, then the desktop."""
        if self._bus is not None:
            try:
                self._bus.close_sync(None)
            except Exception:
                pass
            self._bus = None
        for app in reversed(self._apps):
            app.stop()
        for app in reversed(self._services):
            app.stop()
        self._kill_marked()

    def _kill_marked(self) -> None:
        needle = f"{MARKER}={self.id}".encode()
        for _ in range(3):
            found = []
            for pid_dir in Path("/proc").iterdir():
                if not pid_dir.name.isdigit() or int(pid_dir.name) == os.getpid():
                    continue
                try:
                    if needle in (pid_dir / "environ").read_bytes().split(b"\0"):
                        found.append(int(pid_dir.name))
                except OSError:
                    continue
            if not found:
                return
            for pid in found:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)

    def marked_pids(self) -> list[int]:
        """Live processes carrying this session's marker (for checks that nothing leaked)."""
        needle = f"{MARKER}={self.id}".encode()
        pids = []
        for pid_dir in Path("/proc").iterdir():
            if pid_dir.name.isdigit():
                try:
                    data = (pid_dir / "environ").read_bytes()
                    stat = (pid_dir / "stat").read_text()
                except OSError:
                    continue
                if needle in data.split(b"\0") and ") Z " not in stat:
                    pids.append(int(pid_dir.name))
        return pids

    def save_logs(self, dest: Path) -> None:
        shutil.rmtree(dest, ignore_errors=True)
        dest.mkdir(parents=True, exist_ok=True)
        for f in self.logs.iterdir():
            shutil.copy(f, dest / f.name)


__all__ = ["App", "Session", "NotReady", "SCREEN"]
