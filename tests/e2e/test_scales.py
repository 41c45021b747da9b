"""The main window at the desktop's text scales (GDK_DPI_SCALE: GNOME's "Large Text", a higher
Xft.dpi) and at a device scale of 2: the window keeps its size, the three views stay inside it
with nothing cut, and the status dot's pulse, drawn by the program, lands on the dot."""

from __future__ import annotations

import pytest

from harness import scaled
from harness.grab import settled_grab
from harness.pantalla import MAIN_TITLE, PAIRING_HEADING, Reading, pair, wait_texts
from test_pulse import DEBUG, DRAWN, grabs, changed_box, pixels

GREEN = (0x1F, 0x9D, 0x6B)  # the connected dot (app.css, --ok)
ACCENT = (0x5C, 0x4F, 0xE6)  # the primary button (--acento), whose white text OCR cannot read
WIDTH, HEIGHT = 520, 660  # the main window, in GTK's pixels at every text scale

CASES = [
    # (environment, CSS pixel in device pixels, whether the window is on screen to be read)
    pytest.param({"GDK_DPI_SCALE": "1.25"}, 1.25, True, id="text-1.25"),
    pytest.param({"GDK_DPI_SCALE": "1.5"}, 1.5, True, id="text-1.5"),
    # 1040 x 1320 device pixels: taller than the test screen, whose top holds the dot
    pytest.param({"GDK_SCALE": "2"}, 2.0, False, id="device-2"),
]


def inside(reading: Reading, *words: str) -> None:
    """The words were read, whole and clear of the window's edges (a cut line is not read)."""
    box = reading.find(*words)
    assert box is not None, f"{words!r} not on screen:\n{reading.text}"
    x, y, w, h = box
    assert x >= 2 and y >= 2 and x + w <= WIDTH - 2 and y + h <= HEIGHT - 2, (words, box)


def solid_button_rows(png) -> list[tuple[int, int]]:
    """Runs (first, last) of 20 rows or more, each at least half the window wide in the accent:
    a primary button, whole."""
    w, h, raw = pixels(png)
    wide = [sum(near(tuple(raw[3 * (y * w + x):3 * (y * w + x) + 3]), ACCENT, 24)
                for x in range(0, w, 2)) * 2 >= w // 2 for y in range(h)]
    runs, start = [], None
    for y, on in enumerate(wide + [False]):
        if on and start is None:
            start = y
        elif not on and start is not None:
            if y - start >= 20:
                runs.append((start, y - 1))
            start = None
    return runs


def pin_tiles(png) -> list[tuple[int, int]]:
    """The PIN's six tiles along a row through them, as (first, last) columns: runs of 20 pixels
    or more that are not the display's white, on a row of the window's middle half that has six
    such runs and no more; [] when no row has."""
    w, h, raw = pixels(png)
    for y in range(h // 4, 3 * h // 4):
        runs, start = [], None
        for x in range(w + 1):
            on = x < w and raw[3 * (y * w + x):3 * (y * w + x) + 3] != b"\xff\xff\xff"
            if on and start is None:
                start = x
            elif not on and start is not None:
                if x - start >= 20:
                    runs.append((start, x - 1))
                start = None
        if len(runs) == 6:
            return runs
    return []


def near(rgb: tuple[int, int, int], want: tuple[int, int, int], slack: int = 40) -> bool:
    return all(abs(a - b) <= slack for a, b in zip(rgb, want))


@pytest.mark.parametrize("env,css_px,readable", CASES)
def test_views_fit_the_window_and_the_ring_lands_on_the_dot(session, servicio, env, css_px,
                                                            readable):
    servicio.fijar_nombres(org="Ferretería Robles", local="Robles Norte", pantalla="Entrada")
    app = session.start_app(env_extra={**env, **DEBUG})
    main = session.window(MAIN_TITLE, timeout=30, watch=app)
    session.wait_for(lambda: session.is_mapped(main), 30, "the main window to show", watch=app)
    session.wait_for(lambda: "página iniciada" in app.stderr(), 30, "the page", watch=app)
    if readable:
        assert session.client_size(main) == (WIDTH, HEIGHT)
        # the pairing form with its button, and the last of its three steps
        r = wait_texts(session, main, PAIRING_HEADING, "Caduca a los 15 minutos", watch=app)
        shot = settled_grab(session, main, session.logs / "enlace.png")
        runs = solid_button_rows(shot)
        assert len(runs) == 1 and runs[0][1] < HEIGHT - 3, f"the button «Enlazar»: rows {runs}"
        inside(r, "Caduca", "a", "los", "15", "minutos.")
    pair(session, app, main, servicio)
    session.wait_for(lambda: DRAWN in app.stderr(), 20, "the program to draw the ring", watch=app)

    if readable:
        r = wait_texts(session, main, "Conectado a Vantel", "Desenlazar", watch=app)
        settled_grab(session, main, session.logs / "enlazada.png")
        inside(r, "Probar", "la", "ventana")
        inside(r, "Desenlazar")
    else:
        settled_grab(session, main, session.logs / "enlazada.png")

    # The ring: what changes over a cycle is a disc 22 CSS px wide, centred on the green dot
    # (8 CSS px), which stays there when the ring has faded.
    shots = grabs(session, main, 4.4)
    box = changed_box(shots)
    assert box is not None, "nothing moved in the linked view"
    across = max(box[2] - box[0], box[3] - box[1]) + 1
    # beyond the dot, within the widest ring (a slow grab may miss its largest moments)
    assert 8 * css_px < across <= 22 * css_px + 4, f"changed box {box}"
    cx, cy = (box[0] + box[2]) // 2, (box[1] + box[3]) // 2
    dot = int(2 * css_px)  # well inside the dot's 4 CSS px radius
    for shot in shots:
        w, _, raw = pixels(shot)
        centre = [tuple(raw[3 * (y * w + x):3 * (y * w + x) + 3])
                  for y in range(cy - dot, cy + dot + 1) for x in range(cx - dot, cx + dot + 1)]
        assert all(near(p, GREEN) for p in centre), f"not the dot under the ring's centre {cx, cy}"

    if readable:
        # the linked view without a connection: the state and its cause, both buttons still whole
        servicio.fallar("espera", 503, error="Mantenimiento", veces=None)
        r = wait_texts(session, main, "Sin conexión", "Vantel no responde ahora mismo",
                       "Desenlazar", timeout=scaled(45), watch=app)
        settled_grab(session, main, session.logs / "enlazada-sin-conexion.png")
        inside(r, "Probar", "la", "ventana")
        inside(r, "Desenlazar")
        servicio.quitar_fallos("espera")
        wait_texts(session, main, "Conectado a Vantel", timeout=scaled(60), watch=app)

        # the code display: her name, the whole PIN, the ring and its help line
        servicio.ajustar_codigo(pin="072519", ventana=1, cambia_en_ms=30000)
        sol = servicio.pedir_codigo("Ana López", "#e0457b")
        servicio.esperar_peticion(lambda p: p.ruta == "/codigo" and p.estado == 200
                                  and p.consulta.get("solicitud") == sol, timeout=scaled(20))
        r = wait_texts(session, main, "Ana López", "Cambia cada 30 segundos", watch=app)
        shot = settled_grab(session, main, session.logs / "codigo.png")
        inside(r, "Ana", "López")
        inside(r, "Cambia", "cada", "30", "segundos")
        tiles = pin_tiles(shot)
        assert tiles, "no row through six whole PIN tiles"
        assert tiles[0][0] >= 3 and tiles[-1][1] <= WIDTH - 4, f"the PIN's tiles: {tiles}"
