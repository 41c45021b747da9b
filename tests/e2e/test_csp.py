"""The page security policy as a real web view enforces it: csp_probe loads a test document with
inline and file scripts through the real app-scheme handler and reports what ran."""

import re

import pytest

PROBE_ORIGIN = "https://probe.example"  # the origin the probe's asset table is built with
POLICY = ("default-src 'self'; script-src 'self' {hash}; style-src 'self' 'unsafe-inline'; "
          "img-src 'self' data:; connect-src " + PROBE_ORIGIN)


@pytest.fixture
def probe_report(session, build_dir):
    probe = build_dir / "tests" / "csp_probe"
    if not probe.is_file():
        pytest.skip(f"{probe} is not built")
    app = session.start([str(probe), "--timeout", "60"])
    rc = app.wait_exit(90)
    assert rc == 0, f"csp_probe exited with {rc}:\n{app.stderr()[-3000:]}"
    lines = app.stdout().splitlines()
    first = dict(kv.split("=", 1) for kv in lines[0].split())
    rest = dict(line.split("=", 1) for line in lines[1:] if "=" in line)
    return first, rest


def test_inline_script_blocked_file_script_runs(probe_report):
    page, _ = probe_report
    assert page["inline"] == "blocked"
    assert page["file"] == "ran"
    assert page["hashed"] == "ran", "the build-time hash must admit its script"
    assert page["eval"] == "blocked"
    assert page["style"] == "applied" and page["inlinestyle"] == "applied"
    assert page["utf8"] == "ok" and page["define"] == "ok"
    assert page["storage"] == "ok"


def test_policy_header_carries_hash_and_service_origin(probe_report):
    _, rest = probe_report
    digest = rest["hash"]
    assert re.fullmatch(r"'sha256-[A-Za-z0-9+/]{43}='", digest)
    # The page may connect to the service and to nothing else.
    assert rest["policy"].split("; ")[-1] == "connect-src " + PROBE_ORIGIN, rest["policy"]
    assert rest["policy"] == POLICY.format(hash=digest)


def test_served_documents_and_files(probe_report):
    _, rest = probe_report
    # "/" and an unknown path get the entry document, under the policy
    assert rest["root"] == "text/html probe-index csp"
    assert rest["nope"] == "text/html probe-index csp"
    # other files are decompressed and come without a policy of their own
    assert rest["js"] == "text/javascript decoded nocsp"
    assert rest["css"] == "text/css decoded nocsp"
    assert rest["otherhost"] == "refused"
