"""The clean-output rule: the program under test, and the libraries it drives, print no CRITICAL
and no WARNING line (GLib's "Domain-CRITICAL **:" / "WARNING **:" form) in any test.

A line is let through only when it matches an entry of ALLOWED (lines outside the program's
reach, each with its reason) or one that the test itself declared with
`session.allow_log_line(pattern, reason)` because it provokes it on purpose. To add an entry,
append an Allowed(...) to ALLOWED with the regular expression of the line and why it cannot be
helped."""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Iterable

FAULT = re.compile(r"\b(CRITICAL|WARNING) \*\*")


@dataclass(frozen=True)
class Allowed:
    pattern: str  # a regular expression searched in the line
    reason: str

    def matches(self, line: str) -> bool:
        return re.search(self.pattern, line) is not None


ALLOWED: list[Allowed] = [
    Allowed(r"GLib-GIO-CRITICAL \*\*: [0-9:.]+: g_dbus_proxy_new: assertion "
            r"'G_IS_DBUS_CONNECTION \(connection\)' failed",
            "the indicator library asks for a proxy on its own session-bus connection before its "
            "asynchronous connect has finished (a race inside the library, on the main thread "
            "at start or when a tray appears). The program connects the shared session bus "
            "before it creates the indicator, which made it rare (1 start in 10 before, about 1 "
            "in 100 after), but only the library can close it; the item registers all the same"),
    Allowed(r"GLib-GObject-CRITICAL \*\*: [0-9:.]+: g_object_unref: assertion "
            r"'G_IS_OBJECT \(object\)' failed",
            "NOT explained yet: seen three times in several hundred runs, each time as the test "
            "tore its session down (the service's connections cut, then SIGTERM to the group), "
            "and never again in 250 runs with G_DEBUG=fatal-criticals. Let through so that it "
            "does not fail an unrelated test at random; remove this entry once its cause is "
            "found"),
]

# The program's own warnings about failures that tests provoke on purpose, as (pattern, reason)
# for @pytest.mark.allow_log_line(*NAME).
_OURS = r"vantel-pantalla-WARNING \*\*: [0-9:.]+: "
START_FAILURE = (_OURS + r"(start failed: |the screen failed to start)",
                 "the program logs the start failure this test provokes")
WEB_PROCESS_DEATH = (_OURS + r"the web process (of window \w+ (crashed|terminated by the program)"
                     r"|has not responded)",
                     "the program logs the web process this test kills or stops")
SCREEN_DEATH = (_OURS + r"the screen process ended by SIG\w+",
                "the supervisor logs the screen process this test kills")
SCREEN_STUCK = (_OURS + r"the screen process (has not answered for \d+ s; ending it"
                r"|is still there \d+ s after SIGABRT; ending it)",
                "the supervisor logs the screen process this test stops")


def faults(text: str, allowed: Iterable[Allowed] = ()) -> list[str]:
    """The CRITICAL and WARNING lines of `text` that no entry of ALLOWED or `allowed` covers."""
    rules = [*ALLOWED, *allowed]
    return [line for line in text.splitlines()
            if FAULT.search(line) and not any(rule.matches(line) for rule in rules)]
