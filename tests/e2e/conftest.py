"""Fixtures of the end-to-end tests. See harness/ for the session, X11 and tray helpers."""

import shlex
import subprocess
import sys
from pathlib import Path

import pytest

from harness import Session, TrayWatcher, built_service, cmake_cache_value, processes

E2E_DIR = Path(__file__).resolve().parent
ARTIFACTS = E2E_DIR / "artifacts"
REPO = E2E_DIR.parent.parent


def pytest_addoption(parser):
    parser.addoption("--binary", action="store", default=None,
                     help="path of the vantel-fichaje-pc program under test")
    parser.addoption("--build-dir", action="store", default=None,
                     help="the CMake build directory the program was built in")


def pytest_configure(config):
    config.addinivalue_line("markers", "no_window_manager: the session starts without openbox "
                            "(the test brings a desktop shell of its own)")
    config.addinivalue_line("markers", "allow_log_line(pattern, reason): lets the program's "
                            "CRITICAL/WARNING lines matching pattern through in this test, which "
                            "provokes them on purpose (harness/log_lines.py)")
    config.addinivalue_line(
        "markers", "long: takes a minute or more; started first, so that parallel workers end "
        "together")
    _isolate_workers(config)


def pytest_collection_modifyitems(config, items):
    items.sort(key=lambda item: item.get_closest_marker("long") is None)


def _isolate_workers(config):
    """With workers (pytest-xdist, `-n N`), each worker runs in a network namespace of its own
    (harness/netns.py): the test build talks to one fixed origin, so each worker's tests need
    their own 127.0.0.1 for the local service they start. Where no namespace can be made, the
    tests run on one worker, one after the other."""
    if hasattr(config, "workerinput") or config.getoption("dist", "no") == "no":
        return
    specs = config.getoption("tx", None) or []
    if not specs or any(spec != "popen" for spec in specs):
        return
    netns = E2E_DIR / "harness" / "netns.py"
    if subprocess.run([sys.executable, str(netns), "--check"]).returncode == 0:
        python = " ".join(shlex.quote(a) for a in (sys.executable, str(netns), sys.executable))
        config.option.tx = [f"popen//python={python}"] * len(specs)
    else:
        config.option.tx = ["popen"]
        config.issue_config_time_warning(pytest.PytestConfigWarning(
            "no network namespace can be made here: the end-to-end tests run on one worker"), 2)


@pytest.fixture(scope="session")
def binary(request) -> Path:
    value = request.config.getoption("--binary")
    if not value:
        pytest.skip("no --binary given")
    path = Path(value).resolve()
    if not path.is_file():
        pytest.fail(f"--binary {path} does not exist")
    return path


@pytest.fixture(scope="session")
def build_dir(request) -> Path:
    value = request.config.getoption("--build-dir")
    if not value:
        pytest.skip("no --build-dir given")
    return Path(value).resolve()


@pytest.fixture(scope="session", autouse=True)
def build_ca(request):
    """The extra CA the build under test was configured with, made when missing: the program
    refuses to start without it, also in a test that talks to no service (scripts/test.sh makes
    it beforehand; a test run by hand in a fresh build folder would otherwise depend on an
    earlier test's service having made it)."""
    value = request.config.getoption("--build-dir")
    if not value or not (Path(value) / "CMakeCache.txt").is_file():
        return
    ca = cmake_cache_value(Path(value).resolve(), "VANTEL_SERVICE_CA")
    if ca and not Path(ca).is_file():
        sys.path.insert(0, str(REPO / "local_service"))
        try:
            from servicio import crear_certificados
        finally:
            sys.path.pop(0)
        crear_certificados(str(Path(ca).parent))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, f"rep_{rep.when}", rep)


@pytest.fixture
def session(request, tmp_path):
    """A private desktop (Xvfb + session bus + openbox + home) for one test; torn down after it,
    pass or fail. On failure the screen and the logs land in tests/e2e/artifacts/."""
    binary = request.config.getoption("--binary")
    s = Session(tmp_path / "session", ARTIFACTS, request.node.name,
                Path(binary).resolve() if binary else None)
    s.open(window_manager=request.node.get_closest_marker("no_window_manager") is None)
    for mark in request.node.iter_markers("allow_log_line"):
        s.allow_log_line(*mark.args, **mark.kwargs)
    rep = None
    try:
        yield s
    finally:
        rep = getattr(request.node, "rep_call", None)
        if rep is not None and rep.failed:
            try:
                s.screenshot("failure")
            except Exception:
                pass
            try:
                s.save_logs(ARTIFACTS / f"{s.test_name}-logs")
            except Exception:
                pass
            for app in s._apps:
                try:
                    request.node.add_report_section(
                        "teardown", f"{app.name} (pid {app.pid}) stderr", app.stderr()[-5000:])
                except Exception:
                    pass
                # A program still running when its test failed may be wedged: where each of its
                # threads waits is the first thing to know.
                if app.alive():
                    try:
                        where = processes.stacks(app.pid)
                        if where:
                            ARTIFACTS.mkdir(parents=True, exist_ok=True)
                            (ARTIFACTS / f"{s.test_name}-stacks.txt").write_text(where)
                            request.node.add_report_section(
                                "teardown", f"{app.name} (pid {app.pid}) threads", where[-12000:])
                    except Exception:
                        pass
        s.close()
    # The clean-output rule (harness/log_lines.py), once every process has ended, SIGTERM
    # included; a test that failed already says enough.
    if rep is not None and rep.passed:
        found = s.output_faults()
        if found:
            try:
                s.save_logs(ARTIFACTS / f"{s.test_name}-logs")
            except Exception:
                pass
            pytest.fail("the program printed CRITICAL/WARNING lines (harness/log_lines.py):\n"
                        + "\n".join(found), pytrace=False)


@pytest.fixture
def tray_watcher(session) -> TrayWatcher:
    """An org.kde.StatusNotifierWatcher stand-in on the session's bus, started before the test's
    programs so they register with it instead of falling back to an XEmbed icon."""
    return TrayWatcher(session)


@pytest.fixture(scope="session")
def service_config(build_dir):
    """Where the local service the program under test was built for listens, and its
    certificates' folder (harness.BuiltService)."""
    try:
        return built_service(build_dir)
    except LookupError:
        pytest.skip("the build trusts no test CA (configure with -DVANTEL_SERVICE_CA=...)")


@pytest.fixture
def servicio(service_config):
    """The local clock-in service stand-in (local_service/servicio.py), listening on the origin
    the program was built for, with the certificate of the CA the build trusts."""
    srv = service_config.servicio().start()
    try:
        yield srv
    finally:
        srv.stop()
