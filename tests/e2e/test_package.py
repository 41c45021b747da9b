"""The Debian package, as an administrator installs it: made by CPack from the build under test,
unpacked with dpkg-deb into a folder of its own, checked by Debian's own tools, and its program
started from there on a fresh desktop."""

from __future__ import annotations

import configparser
import os
import re
import subprocess
from pathlib import Path

import pytest

from window_driver import MAIN_TITLE

REPO = Path(__file__).resolve().parents[2]
APP_ID = "es.vantel.fichaje.pantalla"
PACKAGE = "vantel-fichaje-pc"
PRODUCT = "Vantel Fichaje Pantalla"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)

# Made and unpacked once for the module: with parallel workers, all of it runs on one of them.
pytestmark = [pytest.mark.xdist_group("package"), pytest.mark.long]


def run(argv, **kw) -> subprocess.CompletedProcess:
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=120,
                          **kw)


@pytest.fixture(scope="module")
def deb(build_dir, tmp_path_factory) -> Path:
    """The package CPack makes from the build under test (into a folder of the test's own)."""
    out = tmp_path_factory.mktemp("deb")
    p = run(["cpack", "-G", "DEB", "-B", out], cwd=build_dir)
    assert p.returncode == 0, p.stdout + p.stderr
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, f"cpack made {debs}:\n{p.stdout}"
    return debs[0]


@pytest.fixture(scope="module")
def root(deb, tmp_path_factory) -> Path:
    """The package unpacked as dpkg would lay it out, under a temporary root."""
    r = tmp_path_factory.mktemp("root")
    p = run(["dpkg-deb", "-x", deb, r])
    assert p.returncode == 0, p.stderr
    return r


def control(deb: Path) -> dict[str, str]:
    text = run(["dpkg-deb", "-f", deb]).stdout
    fields, key = {}, None
    for line in text.splitlines():
        if line.startswith(" ") and key:
            fields[key] += "\n" + line
        else:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def test_control_fields_and_depends(deb):
    f = control(deb)
    assert f["Package"] == PACKAGE
    assert f["Version"] == "0.1.0"
    assert f["Section"] and f["Priority"] == "optional"
    assert re.fullmatch(r".+ <[^@\s]+@[^@\s]+>", f["Maintainer"]), f["Maintainer"]
    synopsis, _, extended = f["Description"].partition("\n")
    assert synopsis and extended.strip(), f["Description"]
    depends = {d.split()[0] for d in f["Depends"].split(", ")}
    # the tray library is opened by file name at run time: named by hand
    assert "libayatana-appindicator3-1" in depends
    # the linked libraries come from dpkg-shlibdeps
    assert {"libgtk-3-0", "libwebkit2gtk-4.1-0", "libsoup-3.0-0", "libc6"} <= depends, depends
    # the package that adds the vendor's repository, so that updates reach the shop
    assert f["Recommends"] == "vantel-fichaje-pc-apt-source"


def kept_lintian_tags() -> set[str]:
    """Tags listed as kept on purpose in docs/packaging.md (first column, in backquotes)."""
    text = (REPO / "docs" / "packaging.md").read_text()
    section = text.split("## Lintian", 1)[1]
    return set(re.findall(r"^\| `([a-z0-9-]+)`", section, re.M))


def test_lintian_finds_no_errors_and_no_unlisted_warnings(deb):
    p = run(["lintian", "--no-cfg", deb])
    tags = [line for line in p.stdout.splitlines() if re.match(r"[EW]: ", line)]
    kept = kept_lintian_tags()
    errors = [t for t in tags if t.startswith("E: ")]
    unlisted = [t for t in tags if t.startswith("W: ") and t.split()[2] not in kept]
    assert not errors and not unlisted, p.stdout + p.stderr


def test_installed_files(root):
    usr = root / "usr"
    assert os.access(usr / "bin" / PACKAGE, os.X_OK)
    # The screen program the started one runs, among the package's private programs.
    assert os.access(usr / "libexec" / PACKAGE / f"{PACKAGE}-pantalla", os.X_OK)
    # The build the program files are, read by a running screen when an upgrade replaces them.
    assert (usr / "libexec" / PACKAGE / f"{PACKAGE}.build").read_text() == "0.1.0\n"
    icons = usr / "share" / "icons" / "hicolor"
    assert (icons / "scalable" / "apps" / f"{APP_ID}.svg").is_file()
    for n in ICON_SIZES:
        png = icons / f"{n}x{n}" / "apps" / f"{APP_ID}.png"
        size = run(["identify", "-format", "%wx%h", png]).stdout
        assert size == f"{n}x{n}", f"{png}: {size}"

    desktop = usr / "share" / "applications" / f"{APP_ID}.desktop"
    metainfo = usr / "share" / "metainfo" / f"{APP_ID}.metainfo.xml"
    checks = {
        "desktop-file-validate": ["desktop-file-validate", desktop],
        "appstreamcli": ["appstreamcli", "validate", "--no-net", "--pedantic", metainfo],
        "man": ["man", "--warnings", "-l", "-Tutf8", usr / "share" / "man" / "man1"
                / f"{PACKAGE}.1.gz"],
        "man (es)": ["man", "--warnings", "-l", "-Tutf8", usr / "share" / "man" / "es" / "man1"
                     / f"{PACKAGE}.1.gz"],
    }
    for name, argv in checks.items():
        p = run(argv, env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80"))
        assert p.returncode == 0, f"{name}: {p.stdout}{p.stderr}"
        # both validators say nothing about a file they accept; man only renders
        if not name.startswith("man"):
            assert "Validation was successful" in p.stdout or not (p.stdout + p.stderr).strip(), \
                f"{name}: {p.stdout}{p.stderr}"
        else:
            assert not p.stderr.strip(), f"man warns: {p.stderr}"

    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(desktop, encoding="utf-8")
    launcher = entry["Desktop Entry"]
    assert launcher["Exec"] == PACKAGE
    assert launcher["Icon"] == APP_ID
    assert (usr / "share" / "doc" / PACKAGE / "copyright").is_file()


def exec_of(entry_file: Path) -> str:
    for line in entry_file.read_text().splitlines():
        if line.startswith("Exec="):
            return line[len("Exec="):]
    raise AssertionError(f"no Exec line in {entry_file}")


def test_unpacked_program_starts_maps_main_and_starts_itself_at_login(session, tray_watcher,
                                                                      root):
    program = root / "usr" / "bin" / PACKAGE
    app = session.start_app(binary=program)
    main = session.window(MAIN_TITLE, timeout=30, watch=app)
    session.wait_for(lambda: session.is_mapped(main), 30, "the main window to map", watch=app)
    tray_watcher.wait_item(watch=app)

    # The start-at-login entry runs the installed program by its real path, not the build's.
    entry_file = session.home / ".config" / "autostart" / f"{PRODUCT}.desktop"
    assert exec_of(entry_file) == f"{os.path.realpath(program)} --oculto"

    # The launcher's StartupWMClass names the window's class, so docks group it with the launcher.
    entry = configparser.ConfigParser(interpolation=None)
    entry.read(root / "usr" / "share" / "applications" / f"{APP_ID}.desktop", encoding="utf-8")
    wm_class = re.findall(r'"([^"]*)"', session.xprop(main, "WM_CLASS"))
    assert entry["Desktop Entry"]["StartupWMClass"] in wm_class, wm_class
