"""Makes the screenshots in docs/screenshots/ with the end-to-end harness: the pairing form with a
code typed in, the linked view and a code on screen, each the main window's client area once it
has settled, on a fresh desktop against the local service. Not a test; run it by hand after a
change to the look, from a build configured as scripts/test.sh does, and look at the result:

    /usr/bin/python3 tests/e2e/screenshots.py --binary build/vantel-fichaje-pc --build-dir build
"""

from __future__ import annotations

import argparse
import sys
import tempfile
from pathlib import Path

from conftest import REPO
from harness import Session, built_service, scaled
from harness.grab import settled_grab
from harness.pantalla import start_unpaired, wait_texts

CODE = "ABCD-1234"
ANA = ("Ana López", "#e0457b")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", required=True, type=Path)
    ap.add_argument("--build-dir", required=True, type=Path)
    ap.add_argument("--out", type=Path, default=REPO / "docs" / "screenshots")
    a = ap.parse_args()
    service = built_service(a.build_dir)

    with tempfile.TemporaryDirectory() as tmp:
        srv = service.servicio().start()
        session = Session(Path(tmp) / "session", Path(tmp) / "artifacts", "screenshots",
                          a.binary.resolve())
        try:
            session.open()
            app, main = start_unpaired(session)

            srv.nuevo_codigo_enlace(CODE)
            session.key(main, "ctrl+a", "BackSpace")
            session.type_text(main, CODE.replace("-", "").lower())
            shots = [settled_grab(session, main, a.out / "enlace.png")]

            session.key(main, "Return")
            session.wait_for(lambda: session.token_path.is_file(), 20, "the pairing", watch=app)
            wait_texts(session, main, "Desenlazar", watch=app)
            shots.append(settled_grab(session, main, a.out / "enlazada.png"))

            srv.ajustar_codigo(pin="072519", ventana=1, cambia_en_ms=30000)
            sol = srv.pedir_codigo(*ANA)
            srv.esperar_peticion(lambda p: p.ruta == "/codigo" and p.estado == 200
                                 and p.consulta.get("solicitud") == sol, timeout=scaled(20))
            wait_texts(session, main, ANA[0], watch=app)
            shots.append(settled_grab(session, main, a.out / "codigo.png"))
        finally:
            session.close()
            srv.stop()
    for shot in shots:
        print(shot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
