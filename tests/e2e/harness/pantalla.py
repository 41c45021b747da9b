"""What a person sees in the screen's main window, read back with OCR (tesseract), and the
pairing form driven through the real keyboard.

The page is not reachable from the tests except through the display, so views are told apart by
their texts: words are compared without case, accents kept, punctuation dropped (the OCR reads
"·" as "-" and "«" as "<<")."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import tempfile
import unicodedata
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

from .waiting import NotReady, scaled

MAIN_TITLE = "Vantel Fichaje · Pantalla"
PAIRING_HEADING = "Enlaza este ordenador"
ZOOM = 2  # the window is read at twice its size: small grey text reads far better
# A button whose text changes moves hundreds of pixels; the status pill's pulse, nearby, a few.
CHANGED_PIXELS = 150


def normalise(text: str) -> str:
    """Lower case, letters and digits only, single spaces."""
    text = unicodedata.normalize("NFC", text).casefold()
    return " ".join(re.sub(r"[^\w]+", " ", text).split())


@dataclass
class Word:
    text: str
    x: int  # client coordinates of the window, in pixels
    y: int
    w: int
    h: int

    @property
    def centre(self) -> tuple[int, int]:
        return self.x + self.w // 2, self.y + self.h // 2


@dataclass
class Reading:
    """One OCR pass over a window."""

    words: list[Word]
    lines: list[str]

    @property
    def text(self) -> str:
        return "\n".join(self.lines)

    def has(self, phrase: str) -> bool:
        return normalise(phrase) in normalise(" ".join(self.lines))

    def find(self, *sequence: str) -> Optional[tuple[int, int, int, int]]:
        """Box (x, y, w, h) of the consecutive words `sequence` (normalised), or None."""
        want = [normalise(s) for s in sequence]
        got = [normalise(w.text) for w in self.words]
        for i in range(len(got) - len(want) + 1):
            if got[i:i + len(want)] == want:
                ws = self.words[i:i + len(want)]
                x0, y0 = min(w.x for w in ws), min(w.y for w in ws)
                x1, y1 = max(w.x + w.w for w in ws), max(w.y + w.h for w in ws)
                return x0, y0, x1 - x0, y1 - y0
        return None


def _tesseract() -> str:
    path = shutil.which("tesseract")
    if not path:
        raise AssertionError("tesseract is missing (scripts/deps.sh installs tesseract-ocr)")
    return path


def read_window(session, win: int) -> Reading:
    """Grabs the window's client area and reads its text. NotReady while it cannot be grabbed."""
    with tempfile.TemporaryDirectory(dir=session.tmp) as d:
        png = Path(d) / "w.png"
        session.x("import", "-window", str(win), str(png), timeout=30)
        return read_image(session, png)


def read_image(session, png: Path) -> Reading:
    """Reads the text of a picture of a window (coordinates are the picture's)."""
    tess = _tesseract()
    with tempfile.TemporaryDirectory(dir=session.tmp) as d:
        big = Path(d) / "big.png"
        session.x("convert", str(png), "-resize", f"{ZOOM * 100}%", str(big), timeout=30)
        env = dict(session.env, OMP_THREAD_LIMIT="1")
        p = subprocess.run([tess, str(big), "-", "-l", "spa", "tsv"], env=env, capture_output=True,
                           text=True, timeout=scaled(60))
    if p.returncode != 0:
        raise NotReady(f"tesseract failed: {p.stderr.strip()}")
    words: list[Word] = []
    lines: dict[tuple, list[str]] = {}
    for row in p.stdout.splitlines()[1:]:
        cols = row.split("\t")
        if len(cols) < 12 or cols[0] != "5" or not cols[11].strip():
            continue
        left, top, width, height = (int(c) // ZOOM for c in cols[6:10])
        words.append(Word(cols[11], left, top, width, height))
        lines.setdefault(tuple(cols[1:5]), []).append(cols[11])
    return Reading(words, [" ".join(ws) for ws in lines.values()])


def wait_texts(session, win: int, *phrases: str, absent: tuple[str, ...] = (), timeout: float = 20,
               watch=None) -> Reading:
    """Waits until the window shows every phrase (and none of `absent`); returns that reading."""
    last: list[Optional[Reading]] = [None]

    def probe():
        r = read_window(session, win)
        last[0] = r
        if all(r.has(p) for p in phrases) and not any(r.has(a) for a in absent):
            return r
        return None

    try:
        return session.wait_for(probe, timeout, f"the window to show {phrases!r}"
                                + (f" without {absent!r}" if absent else ""),
                                interval=0.2, watch=watch)
    except AssertionError as e:
        seen = last[0].text if last[0] else "(nothing read)"
        raise AssertionError(f"{e}\n--- the window last read:\n{seen}") from None


def press_point(reading: Reading, *sequence: str) -> tuple[int, int]:
    """The middle of the words `sequence` as found in `reading`."""
    box = reading.find(*sequence)
    if box is None:
        raise AssertionError(f"{sequence!r} not found on screen; read:\n{reading.text}")
    x, y, w, h = box
    return x + w // 2, y + h // 2


def click_words(session, win: int, reading: Reading, *sequence: str) -> tuple[int, int]:
    """Clicks the middle of the words `sequence` as found in `reading`; returns that point."""
    point = press_point(reading, *sequence)
    session.click(win, *point)
    return point


def _grab_around(session, win: int, point: tuple[int, int], dest: Path, size=(400, 48)) -> Path:
    """Saves the part of the window around `point` (client coordinates), as shown now."""
    wx, wy, ww, wh = session.geometry(win)
    w, h = min(size[0], ww), min(size[1], wh)
    x = min(max(point[0] - w // 2, 0), ww - w)
    y = min(max(point[1] - h // 2, 0), wh - h)
    session.x("import", "-window", "root", "-crop", f"{w}x{h}+{wx + x}+{wy + y}", "+repage",
              str(dest), timeout=30)
    return dest


def press_and_grab(session, win: int, point: tuple[int, int], timeout: float = 3.5,
                   watch=None) -> Path:
    """Presses at `point` (client coordinates) and returns a picture of the part of the window
    around it as soon as that has changed. Grabbing is quick where reading is slow, so a state
    that lasts a few seconds (an armed button) is caught at once and can be read afterwards.
    The pointer rests on the point until its hover look has settled, so only the press counts."""
    from .grab import differing_pixels

    session.activate(win)
    session.x("xdotool", "mousemove", "--window", str(win), str(point[0]), str(point[1]))
    before, after = session.tmp / "press-before.png", session.tmp / "press-after.png"
    _grab_around(session, win, point, before)

    def settled():
        _grab_around(session, win, point, after)
        same = differing_pixels(before, after) <= CHANGED_PIXELS
        after.replace(before)
        return same

    session.wait_for(settled, 5, "the hovered button to settle", interval=0.1, watch=watch)
    session.x("xdotool", "click", "1")

    def changed():
        _grab_around(session, win, point, after)
        return after if differing_pixels(before, after) > CHANGED_PIXELS else None

    session.wait_for(changed, timeout, "the window to change where it was pressed",
                     interval=0.05, watch=watch)
    # The first change may be a passing look (the pressed button, a focus ring that comes and
    # goes) rather than what the press brings: take the picture once two grabs in a row agree.
    latest = session.tmp / "press-latest.png"

    def steady():
        _grab_around(session, win, point, latest)
        same = differing_pixels(after, latest) <= CHANGED_PIXELS
        latest.replace(after)
        return after if same else None

    return session.wait_for(steady, 1.5, "the pressed part of the window to settle",
                            interval=0.1, watch=watch)


def type_code(session, win: int, typed: str) -> None:
    """Clears the code field (which has the focus once the pairing view is painted), types into
    it like a person and presses Enter."""
    session.key(win, "ctrl+a", "BackSpace")
    session.type_text(win, typed)
    session.key(win, "Return")


def start_unpaired(session, watch_timeout: float = 30):
    """Starts the program with no token; returns (app, main) once the pairing view is on screen."""
    app = session.start_app()
    main = session.window(MAIN_TITLE, timeout=watch_timeout, watch=app)
    session.wait_for(lambda: session.is_mapped(main), watch_timeout, "the main window to show",
                     watch=app)
    wait_texts(session, main, PAIRING_HEADING, timeout=watch_timeout, watch=app)
    return app, main


def pair(session, app, main, servicio, code: str = "ABCD-1234", typed: str = "abcd1234",
         timeout: float = 20) -> str:
    """Pairs through the form with a code the service knows; returns the token it issued."""
    servicio.nuevo_codigo_enlace(code)
    mark = servicio.marca()
    type_code(session, main, typed)
    req = servicio.esperar_peticion(lambda p: p.ruta == "/enlazar" and p.estado is not None,
                                    timeout=scaled(timeout), desde=mark)
    assert req.estado == 200, f"pairing answered {req.estado}"

    def stored():
        try:
            token = session.token_path.read_text()
        except FileNotFoundError:
            return None
        return token if token in servicio.tokens() else None

    return session.wait_for(stored, timeout, "the issued token in the token file", watch=app)


def file_mode(path: Path) -> int:
    return os.stat(path).st_mode & 0o777
