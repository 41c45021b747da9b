"""A short soak: clock-in cycles and hidden lingers on the real program, which must be alive at
the end. The long soak with its figures is bench/soak.py; this one keeps a regression out.

The lingers are what matter: while a second JavaScriptCore VM lived on the UI thread beside
WebKit's message contexts (first the message contexts our replies held on to, then a context of
the bridge's own), the program died while hidden, when a VM was torn down after a long-poll held
for a while was answered (held 12 s it did so within a linger or two; held 2-4 s, not at all). The service holds unchanged waits for 12 s here
(not 25 s), so each linger has several such answers. JavaScriptCore's heap is put on the C
library's allocator (Malloc=1), which fills freed blocks (MALLOC_PERTURB_): a freed string used
later then faults at once instead of once in a few runs. Forcing JavaScriptCore's collector
(JSC_collectContinuously and the like) did not make that fault show more often."""

from __future__ import annotations

import pytest

from harness.cycle import PAIR, SINGLE, WITHDRAW, CycleDriver

HOLD_WAITS_S = 12
STRICT_HEAP = {"Malloc": "1", "MALLOC_PERTURB_": "165"}
LINGER_WAITS = 2  # waits answered at least in each 45 s linger
BATCHES = (
    # cycles of one batch, then the hidden linger in seconds
    ((SINGLE, PAIR, SINGLE, WITHDRAW, SINGLE), 45),
    ((SINGLE, SINGLE, PAIR, SINGLE, WITHDRAW), 45),
)


@pytest.mark.long
def test_cycles_and_hidden_lingers_leave_the_program_alive(session, servicio):
    servicio.espera_max_s = HOLD_WAITS_S
    token = servicio.emitir_token()
    session.write_token(token)
    app = session.start_app("--oculto", env_extra=STRICT_HEAP)
    driver = CycleDriver(session, servicio, app)
    driver.wait_online(token)

    records = []
    lingers = []
    for kinds, linger_s in BATCHES:
        for kind in kinds:
            records.append(driver.cycle(kind))
        lingers.append(driver.linger(linger_s))

    assert app.alive(), f"the program ended: {app.ended_text()}"
    n = sum(len(kinds) for kinds, _ in BATCHES)
    assert len(records) == n
    for i, rec in enumerate(records, 1):
        assert rec.shown and rec.hidden, \
            f"cycle {i} ({rec.kind}): shown {rec.shown}, hidden {rec.hidden}"
        # every request of the cycle had its code fetched and renewed at least once
        assert all(rec.codes.get(sol, 0) >= 2 for sol in rec.ids), \
            f"cycle {i}: code fetches {rec.codes}"
    # each request's code was asked for, and only those
    asked = {p.consulta.get("solicitud") for p in servicio.peticiones("/codigo")}
    assert asked == {str(sol) for rec in records for sol in rec.ids}
    # the screen went on waiting on the service through the lingers
    assert all(waits >= LINGER_WAITS for waits in lingers), f"waits answered: {lingers}"
    assert servicio.solicitudes() == []
