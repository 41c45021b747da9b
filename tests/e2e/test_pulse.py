"""The status dot's pulse in the linked view, drawn by the program over its web view: a ring
around the dot that grows and fades on screen, nothing of it over the code display, and nothing
drawn while the window is hidden."""

from __future__ import annotations

import subprocess
import time
from pathlib import Path

from harness import scaled
from harness.grab import grab, settled_grab
from harness.pantalla import MAIN_TITLE, PAIRING_HEADING, pair, wait_texts

GREEN = (0x1F, 0x9D, 0x6B)  # the connected dot's colour (app.css, --ok)
# The ring at its widest is 22 px across; with its antialiased edge, no more than this.
RING_BOX = 26
DEBUG = {"G_MESSAGES_DEBUG": "vantel-pantalla"}
DRAWN = "pulse ring: drawn over the main view"
RESTING = "pulse ring: resting"


def pixels(png: Path) -> tuple[int, int, bytes]:
    """Width, height and RGB bytes of a picture."""
    size = subprocess.run(["identify", "-format", "%w %h", str(png)], capture_output=True,
                          text=True, timeout=30, check=True).stdout.split()
    raw = subprocess.run(["convert", str(png), "-depth", "8", "rgb:-"], capture_output=True,
                         timeout=30, check=True).stdout
    return int(size[0]), int(size[1]), raw


def grabs(session, win: int, seconds: float) -> list[Path]:
    """Pictures of the window's client area, one after the other over `seconds` (a whole cycle
    of the pulse and more; a grab takes about 0.2 s)."""
    shots = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        shot = session.tmp / f"pulse-{len(shots):03d}.png"
        grab(session, win, shot)
        shots.append(shot)
    return shots


def changed_box(shots: list[Path]) -> tuple[int, int, int, int] | None:
    """The box (x0, y0, x1, y1, inclusive) of every pixel that differs between any picture and
    the first, or None when they are all alike."""
    w, h, first = pixels(shots[0])
    box = None
    for shot in shots[1:]:
        _, _, other = pixels(shot)
        for i in range(0, len(first), 3):
            if max(abs(first[i + k] - other[i + k]) for k in range(3)) <= 8:
                continue
            x, y = (i // 3) % w, (i // 3) // w
            box = (x, y, x, y) if box is None else (
                min(box[0], x), min(box[1], y), max(box[2], x), max(box[3], y))
    return box


def ring_coverage(png: Path, centre: tuple[int, int]) -> int:
    """How many pixels within the ring's box around `centre` carry the dot's green, at least
    faintly, over the pill's pale background: the dot alone is about 50."""
    w, _, raw = pixels(png)
    n = 0
    cx, cy = centre
    for y in range(cy - RING_BOX // 2, cy + RING_BOX // 2 + 1):
        for x in range(cx - RING_BOX // 2, cx + RING_BOX // 2 + 1):
            i = 3 * (y * w + x)
            r, g, b = raw[i:i + 3]
            # towards the green from the pill's #e9f7f1: red and blue fall, green stays high
            if r < 0xE0 and b < 0xE8 and g > r + 20:
                n += 1
    return n


def test_ring_pulses_around_the_dot_and_is_gone_in_code_mode_and_hidden(session, servicio):
    servicio.fijar_nombres(org="Ferretería Robles", local="Robles Norte", pantalla="Entrada")
    app = session.start_app(env_extra=DEBUG)
    main = session.window(MAIN_TITLE, timeout=30, watch=app)
    session.wait_for(lambda: session.is_mapped(main), 30, "the main window to show", watch=app)
    wait_texts(session, main, PAIRING_HEADING, timeout=30, watch=app)
    pair(session, app, main, servicio)
    wait_texts(session, main, "Conectado a Vantel", "Desenlazar", watch=app)
    session.wait_for(lambda: DRAWN in app.stderr(), 10, "the program to draw the ring", watch=app)

    # Linked: the only thing that moves is a ring around the dot, as wide as the pulse.
    settled_grab(session, main, session.tmp / "linked.png")
    shots = grabs(session, main, 2.4)
    box = changed_box(shots)
    assert box is not None, "nothing moved in the linked view"
    width, height = box[2] - box[0] + 1, box[3] - box[1] + 1
    assert 14 <= width <= RING_BOX and 14 <= height <= RING_BOX, f"changed box {box}"
    centre = ((box[0] + box[2]) // 2, (box[1] + box[3]) // 2)
    coverage = [ring_coverage(s, centre) for s in shots]
    # the dot alone at rest, the ring several times its area at some moment of the cycle
    assert min(coverage) < 80 and max(coverage) > 160, coverage

    # Hidden: the ring rests and nothing is drawn until the window is back.
    session.close_window(main)
    session.wait_for(lambda: not session.is_mapped(main), 10, "the window to hide", watch=app)
    session.wait_for(lambda: app.stderr().rfind(RESTING) > app.stderr().rfind(DRAWN), 10,
                     "the ring to rest while hidden", watch=app)
    mark = len(app.stderr())
    session.stays(lambda: DRAWN not in app.stderr()[mark:], 3, "nothing drawn while hidden")
    assert session.start_app().wait_exit(30) == 0  # a second start shows the window
    session.wait_for(lambda: session.is_mapped(main), 10, "the window to show again", watch=app)
    session.wait_for(lambda: DRAWN in app.stderr()[mark:], 10, "the ring drawn again", watch=app)

    # Code mode: the code display fills the window; nothing of the ring over it.
    servicio.ajustar_codigo(pin="072519", ventana=1, cambia_en_ms=30000)
    sol = servicio.pedir_codigo("Ana López", "#e0457b")
    servicio.esperar_peticion(lambda p: p.ruta == "/codigo" and p.estado == 200
                              and p.consulta.get("solicitud") == sol, timeout=scaled(20))
    wait_texts(session, main, "Ana López", watch=app)
    session.wait_for(lambda: app.stderr().rfind(RESTING) > app.stderr().rfind(DRAWN), 10,
                     "the ring to rest in code mode", watch=app)
    settled_grab(session, main, session.tmp / "code.png")
    code_shots = grabs(session, main, 2.4)
    assert max(ring_coverage(s, centre) for s in code_shots) < 20, "green around the dot's place"
    moved = changed_box(code_shots)
    assert moved is None or not (moved[0] - RING_BOX <= centre[0] <= moved[2] + RING_BOX
                                 and moved[1] - RING_BOX <= centre[1] <= moved[3] + RING_BOX), \
        f"the code display changed around the dot's place: {moved}"
