"""An update through apt, as a shop gets it: scripts/package.sh builds the packages into its
signed repository, served over HTTP on a loopback port; apt installs the source package and,
from the repository it adds, the program, which runs paired and hidden on a fresh desktop. A
second revision built into the repository reaches it with `apt-get update` and `apt-get install
--only-upgrade`: the running screen leaves the code on screen until its clock-in, then restarts
into the new build, hidden, paired and online.

Root only (it installs packages on this machine); everything it installs, the source list and the
keyring included, is removed afterwards. The package build is kept between runs in the build
folder (apt-rehearsal/), so that only the first run compiles everything."""

from __future__ import annotations

import fcntl
import functools
import http.server
import os
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest

from harness import scaled
from harness.build_config import cmake_cache_value
from window_driver import MAIN_TITLE

REPO = Path(__file__).resolve().parents[2]
PACKAGE = "vantel-fichaje-pc"
SOURCE_PACKAGE = f"{PACKAGE}-apt-source"
SOURCES = Path("/etc/apt/sources.list.d") / f"{PACKAGE}.sources"
KEYRING = Path("/usr/share/keyrings") / f"{PACKAGE}-archive-keyring.pgp"
PROGRAM = Path("/usr/bin") / PACKAGE
NAME = ("Ana López", "#e0457b")

pytestmark = [pytest.mark.xdist_group("apt"), pytest.mark.long]

# apt and dpkg wait for a lock another installation holds, up to this long.
APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=300",
       # only the vendor's source: the rehearsal neither reads nor changes the machine's other
       # package lists
       "-o", f"Dir::Etc::sourcelist={SOURCES}", "-o", "Dir::Etc::sourceparts=-",
       # and an update with only that source must not clean the other sources' lists away
       "-o", "APT::Get::List-Cleanup=false",
       "--no-install-recommends"]


def run(argv, timeout, **kw) -> subprocess.CompletedProcess:
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive", **kw.pop("env", {}))
    p = subprocess.run([str(a) for a in argv], capture_output=True, text=True,
                       timeout=scaled(timeout), env=env, **kw)
    assert p.returncode == 0, f"{argv}: {p.returncode}\n{p.stdout[-4000:]}\n{p.stderr[-4000:]}"
    return p


def installed(package: str) -> bool:
    p = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True,
                       text=True)
    return p.returncode == 0 and "installed" in p.stdout.split()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def repository(tmp_path):
    """An HTTP server on a free loopback port over an empty folder that becomes the repository."""
    root = tmp_path / "served"
    root.mkdir()
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(QuietHandler, directory=str(root)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield root, f"http://127.0.0.1:{server.server_address[1]}/"
    finally:
        server.shutdown()
        server.server_close()


@pytest.fixture
def machine_lock():
    """One rehearsal at a time on this machine (test runs of several checkouts share its apt)."""
    if os.geteuid() != 0:
        pytest.skip("installs packages: root only")
    with open("/run/lock/vantel-fichaje-pc-apt-rehearsal.lock", "w") as lock:
        deadline = time.monotonic() + scaled(900)
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    pytest.fail("another apt rehearsal has held this machine for 15 minutes")
                time.sleep(1)
        yield


@pytest.fixture
def clean_apt(machine_lock, repository):
    """Leaves this machine's packages, sources, keys and package lists as they were."""
    host_port = repository[1].split("/")[2]
    for tool in ("apt-get", "apt-ftparchive", "gpg", "dpkg-deb"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} is missing")
    for p in (PACKAGE, SOURCE_PACKAGE):
        if installed(p):
            pytest.skip(f"{p} is installed on this machine: remove it first "
                        f"(apt-get purge {PACKAGE} {SOURCE_PACKAGE})")
    try:
        yield
    finally:
        subprocess.run(["dpkg", "--purge", PACKAGE, SOURCE_PACKAGE], capture_output=True,
                       timeout=300, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        lists = Path("/var/lib/apt/lists")
        # apt names a repository's lists after its address: 127.0.0.1:PORT_._Packages...
        for f in list(lists.glob(f"{host_port}_*")) + list(lists.glob(f"partial/{host_port}_*")):
            f.unlink(missing_ok=True)
        for f in Path("/var/cache/apt/archives").glob(f"{PACKAGE}*.deb"):
            f.unlink(missing_ok=True)
        left = [str(p) for p in (SOURCES, KEYRING, PROGRAM) if p.exists() or p.is_symlink()]
        left += [str(f) for f in lists.glob(f"{host_port}_*")]
        left += [p for p in (PACKAGE, SOURCE_PACKAGE) if installed(p)]
        assert not left, f"left on this machine: {left}"


def package(build_dir: Path, served: Path, url: str, revision: str) -> None:
    """scripts/package.sh with the test build's service origin and CA, into the rehearsal's own
    package folder, the repository copied to the served folder."""
    folder = build_dir / "apt-rehearsal"
    env = {
        "VANTEL_DEPS_DONE": "1",
        "VANTEL_PACKAGE_DIR": str(folder),
        "VANTEL_PACKAGE_REVISION": revision,
        "VANTEL_APT_URL": url,
        "VANTEL_SERVICE_ORIGIN": cmake_cache_value(build_dir, "VANTEL_SERVICE_ORIGIN"),
        "VANTEL_SERVICE_CA": cmake_cache_value(build_dir, "VANTEL_SERVICE_CA"),
        "VANTEL_PACKAGE_JOBS": os.environ.get("VANTEL_TEST_JOBS", "3"),
        "SUDO_USER": "",
        "VANTEL_APT_KEY": "",  # the throw-away key of the rehearsal, never the caller's
    }
    if revision == "1":
        shutil.rmtree(folder / "apt", ignore_errors=True)  # a fresh repository for this run
    run(["bash", REPO / "scripts" / "package.sh"], 1200, env=env)
    shutil.copytree(folder / "apt", served, dirs_exist_ok=True)


# clean_apt first: set up before the desktop, torn down after it, once the program has ended.
def test_an_upgrade_through_apt_restarts_the_screen_after_the_code_on_screen(
        clean_apt, repository, build_dir, session, tray_watcher, servicio):
    served, url = repository
    package(build_dir, served, url, "1")
    assert (served / "InRelease").is_file() and (served / "Release.gpg").is_file()
    # Both packages as built for release (Debian's flags) draw no lintian tag at all.
    debs = sorted((served / "pool").glob("*.deb"))
    assert len(debs) == 2, debs
    p = subprocess.run(["lintian", "--pedantic", "--no-cfg", *debs], capture_output=True,
                       text=True, timeout=scaled(300))
    tags = [line for line in p.stdout.splitlines() if line[:3] in ("E: ", "W: ", "I: ", "P: ")]
    assert not tags, p.stdout + p.stderr

    # The shop's install: the source package from its file, then the program from the repository
    # it adds (apt checks the repository's signature with the keyring the source package brings).
    source_deb = next((served / "pool").glob(f"{SOURCE_PACKAGE}_0.1.0+1_all.deb"))
    run(APT + ["install", source_deb], 300)
    assert SOURCES.is_symlink() and KEYRING.is_file()
    patterns = run(["apt-config", "dump", "Unattended-Upgrade::Origins-Pattern"], 30).stdout
    assert '"origin=Vantel,label=vantel-fichaje-pc"' in patterns, patterns
    run(APT + ["update"], 120)
    run(APT + ["install", PACKAGE], 600)
    assert installed(PACKAGE)

    token = servicio.emitir_token()
    session.write_token(token)
    servicio.ajustar_codigo(cambia_en_ms=60000)
    app = session.start_app("--oculto", binary=PROGRAM)
    session.wait_for(lambda: "start: Vantel Fichaje Pantalla 0.1.0, build 0.1.0-1" in app.stderr(),
                     30, "the installed build's first log line", watch=app)
    main = session.window(MAIN_TITLE, timeout=30, watch=app)
    tray_watcher.wait_item(watch=app)
    session.wait_for(lambda: any(p.token == token for p in servicio.peticiones("/espera")), 30,
                     "the paired screen's first wait", watch=app)

    package(build_dir, served, url, "2")

    # A code is on screen when the upgrade comes.
    sol = servicio.pedir_codigo(*NAME)
    session.wait_for(lambda: session.is_mapped(main), 30, "the code on screen", watch=app)
    run(APT + ["update"], 120)
    run(APT + ["install", "--only-upgrade", PACKAGE], 600)
    installed_at = time.monotonic()
    assert "0.1.0-2" in run(["dpkg-query", "-W", "-f=${Version}", PACKAGE], 30).stdout

    # It notices within a minute, and waits: the code stays.
    waiting = "update: build 0.1.0-2 is installed (this is 0.1.0-1); restarting into it once"
    session.wait_for(lambda: waiting in app.stderr(), 60, "the new build noticed", watch=app)
    assert time.monotonic() - installed_at < scaled(60)
    print(f"noticed {time.monotonic() - installed_at:.1f} s after apt-get install ended")
    assert session.is_mapped(main), "the code left the screen for the update"
    assert "update: restarting" not in app.stderr()

    # The clock-in ends the code; the restart follows it.
    servicio.fichar(sol)
    clocked_in_at = time.monotonic()
    restarted = "update: restarting from build 0.1.0-1 into build 0.1.0-2"
    session.wait_for(lambda: restarted in app.stderr(), 60, "the restart after the clock-in",
                     watch=app)
    log = app.stderr()
    assert log.index("ocultar_popup") < log.index(restarted), log[-3000:]
    new_start = "start: Vantel Fichaje Pantalla 0.1.0, build 0.1.0-2, hidden (--oculto)"
    session.wait_for(lambda: new_start in app.stderr(), 60, "the new build's start", watch=app)
    restart_at = time.monotonic()
    print(f"new build started {restart_at - clocked_in_at:.1f} s after the clock-in")

    # The new screen: hidden (paired), one tray icon, online (its first wait; within seconds of
    # its start on a quiet machine, 30 s allowed here for a loaded one).
    since = len(servicio.peticiones("/espera"))
    session.wait_for(
        lambda: any(p.token == token for p in servicio.peticiones("/espera")[since:]),
        30, "the new screen's first wait", watch=app)
    print(f"online {time.monotonic() - restart_at:.1f} s after the new build's start")
    main = session.window(MAIN_TITLE, timeout=30, watch=app)
    assert not session.is_mapped(main)

    def live_items():
        return [r for r in tray_watcher.registrations() if session.name_owner(r.sender)]

    session.wait_for(lambda: len({r.sender for r in tray_watcher.registrations()}) >= 2, 30,
                     "the new screen's tray icon", watch=app)
    session.wait_for(lambda: len(live_items()) == 1, 10, "one tray icon", watch=app)
    assert app.alive()
