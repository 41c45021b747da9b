#!/usr/bin/python3
"""Local stand-in of the clock-in service.

Speaks the screen protocol over HTTPS under /api/fichaje/pantalla, keeps its
state in memory and can be scripted from Python (end-to-end tests) or from its
terminal (demo):

    python3 local_service/servicio.py --port 38444 --certs DIR [--demo]

Only the Python standard library is used, plus the openssl command line tool to
make a throwaway test CA and a server certificate (see `crear_certificados`).
"""

from __future__ import annotations

import argparse
import dataclasses
import functools
import hashlib
import hmac
import http.server
import json
import math
import os
import re
import secrets
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib
from typing import Any, Callable, Optional

PREFIJO = "/api/fichaje/pantalla"

PATRON_ENLACE = re.compile(r"^[A-Z]{4}-[0-9]{4}$")
VALIDEZ_ENLACE_S = 15 * 60
PERIODO_MS = 30_000
ESPERA_MAX_S = 25.0
REPETIR_FICHADAS = 3

COLORES = ("#e0457b", "#2f9e74", "#d9822b", "#3b7dd8", "#8e5bd6", "#c2452d", "#1e9bb0")

MSG_SIN_TOKEN = "Falta la autorización de esta pantalla. Enlázala con un código."
MSG_TOKEN_MALO = "Este ordenador ya no está enlazado. Pide un código nuevo en Vantel Pro."
MSG_CODIGO_FORMATO = "El código tiene 4 letras y 4 números, por ejemplo ABCD-1234"
MSG_CODIGO_DESCONOCIDO = "Ese código no existe. Revisa las letras y los números."
MSG_CODIGO_CADUCADO = "Ese código ha caducado. Pide uno nuevo en Vantel Pro."
MSG_SOLICITUD = "Esa solicitud ya no está activa."
MSG_RUTA = "No existe esa ruta."
MSG_METODO = "Método no permitido."


class _Marca:
    def __init__(self, nombre: str):
        self._nombre = nombre

    def __repr__(self) -> str:
        return self._nombre


AUTO = _Marca("AUTO")  # the member takes its computed value
OMITIR = _Marca("OMITIR")  # the member is left out of the answer


# --------------------------------------------------------------------------- certificates


def crear_certificados(directorio: str) -> dict:
    """Creates DIR/ca.crt (a throwaway test CA) and DIR/server.crt + DIR/server.key for
    127.0.0.1 and localhost, signed by that CA, unless all three already exist.

    The CA key is thrown away once the server certificate is signed, so the CA can
    vouch for nothing else. Keys are 0600. Returns the three paths."""
    directorio = os.path.abspath(directorio)
    rutas = {n: os.path.join(directorio, n) for n in ("ca.crt", "server.crt", "server.key")}
    if all(os.path.isfile(r) for r in rutas.values()):
        return rutas
    os.makedirs(directorio, exist_ok=True)
    openssl = shutil.which("openssl")
    if not openssl:
        raise RuntimeError("falta la orden openssl (apt-get install openssl)")
    tmp = tempfile.mkdtemp(prefix=".certs-", dir=directorio)
    try:

        def correr(*args: str) -> None:
            subprocess.run([openssl, *args], cwd=tmp, check=True, umask=0o077,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        correr("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "825",
               "-subj", "/CN=Vantel Fichaje CA de prueba",
               "-addext", "basicConstraints=critical,CA:TRUE",
               "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        correr("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
        with open(os.path.join(tmp, "ext.cnf"), "w", encoding="ascii") as f:
            f.write("basicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature,keyEncipherment\n"
                    "extendedKeyUsage=serverAuth\n"
                    "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                    "subjectKeyIdentifier=hash\n"
                    "authorityKeyIdentifier=keyid\n")
        correr("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
               "-CAcreateserial", "-out", "server.crt", "-days", "825", "-extfile", "ext.cnf")
        os.chmod(os.path.join(tmp, "server.key"), 0o600)
        for c in ("ca.crt", "server.crt"):
            os.chmod(os.path.join(tmp, c), 0o644)
        # The CA goes in last: its presence marks a complete set.
        for nombre in ("server.key", "server.crt", "ca.crt"):
            os.replace(os.path.join(tmp, nombre), rutas[nombre])
    except subprocess.CalledProcessError as e:
        raise RuntimeError("openssl falló: " + e.stderr.decode(errors="replace").strip()) from e
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return rutas


# --------------------------------------------------------------------------- records


class Cabeceras(dict):
    """Request headers; names are kept in lower case and looked up without regard to case."""

    def __init__(self, pares=()):
        super().__init__()
        for k, v in pares:
            self[k] = v

    def __setitem__(self, k, v):
        super().__setitem__(k.lower(), v)

    def __getitem__(self, k):
        return super().__getitem__(k.lower())

    def __contains__(self, k):
        return super().__contains__(k.lower())

    def get(self, k, d=None):
        return super().get(k.lower(), d)


@dataclasses.dataclass
class Peticion:
    """One request as the service received it."""

    indice: int
    metodo: str
    ruta: str  # route under the API prefix, "/espera"; the full path when outside it
    ruta_cruda: str  # path and query exactly as sent
    consulta: dict  # query: name -> last value (blank values kept)
    cabeceras: Cabeceras
    cuerpo: bytes
    t_mono: float  # time.monotonic() when the head was read
    t_reloj: float  # time.time() likewise
    estado: Optional[int] = None  # status sent back; None until answered (or when dropped)
    t_respuesta: Optional[float] = None  # time.monotonic() when the answer was fully sent
    token_emitido: bool = False  # the answer handed the screen a token
    fallo: Optional["Fallo"] = None  # the scripted misbehaviour this request got, if any

    @property
    def json(self) -> Any:
        try:
            return json.loads(self.cuerpo.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None

    @property
    def token(self) -> Optional[str]:
        a = self.cabeceras.get("authorization", "")
        return a[7:] if a.startswith("Bearer ") else None

    @property
    def tengo(self) -> Optional[list]:
        if "tengo" not in self.consulta:
            return None
        v = self.consulta["tengo"]
        return v.split(",") if v else []


@dataclasses.dataclass
class Fallo:
    """A scripted misbehaviour of one route. `veces` None means every time."""

    ruta: str
    estado: Optional[int] = None
    error: Any = None  # text for {"error": ...}; None sends "{}"
    cuerpo: Optional[bytes] = None  # raw body instead of JSON (status 200 unless estado is given)
    estancar_s: float = 0.0  # wait this long before the response head
    lento_ms: Optional[float] = None  # send the body one byte every lento_ms
    cortar: bool = False  # close the connection without answering
    cortar_tras_cabecera: bool = False  # send the head, then close
    cortar_a_medias: bool = False  # send the head and half the body, then close
    sin: tuple = ()  # members left out of the normal answer
    con: Optional[dict] = None  # members put into the normal answer (added or replaced)
    sin_fin: bool = False  # a body that never ends (chunked, as fast as the client reads)
    bomba: int = 0  # a gzip body that decodes to this many zero bytes
    cabeceras: Optional[dict] = None  # extra response headers (replacing ours of the same name)
    veces: Optional[int] = 1
    usados: int = 0


TROZO_SIN_FIN = b" " * 65536


@functools.lru_cache(maxsize=2)
def bomba_gzip(n: int) -> bytes:
    """gzip of `n` zero bytes (1 GiB gives about 1 MB), made once per size."""
    z = zlib.compressobj(9, zlib.DEFLATED, 31)  # 31: gzip wrapper
    ceros = bytes(1 << 20)
    partes = []
    quedan = n
    while quedan > 0:
        trozo = ceros if quedan >= len(ceros) else bytes(quedan)
        partes.append(z.compress(trozo))
        quedan -= len(trozo)
    partes.append(z.flush())
    return b"".join(partes)


@dataclasses.dataclass
class _Fichada:
    id: Any
    name: str
    respuestas: int = 0
    entregada_a: set = dataclasses.field(default_factory=set)


# --------------------------------------------------------------------------- HTTP server


class _Servidor(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, direccion, servicio: "Servicio", contexto: ssl.SSLContext):
        self.servicio = servicio
        self.contexto = contexto
        self.conexiones: set = set()
        self.cerrojo_conexiones = threading.Lock()
        super().__init__(direccion, _Manejador)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so a slow or
        # broken client never holds up the accept loop.
        with self.cerrojo_conexiones:
            self.conexiones.add(request)
        try:
            request.settimeout(10)
            tls = self.contexto.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            self._olvidar(request)
            return
        with self.cerrojo_conexiones:
            self.conexiones.discard(request)
            self.conexiones.add(tls)
        try:
            tls.settimeout(None)
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            self._olvidar(tls)
            try:
                tls.close()
            except OSError:
                pass

    def _olvidar(self, s):
        with self.cerrojo_conexiones:
            self.conexiones.discard(s)

    def cortar_todas(self):
        with self.cerrojo_conexiones:
            todas = list(self.conexiones)
        for s in todas:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def handle_error(self, request, client_address):
        if not self.servicio.detenido:
            super().handle_error(request, client_address)


class _Cortar(Exception):
    """Raised to drop the connection without answering."""


class _Manejador(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VantelLocal/0.1"
    sys_version = ""
    timeout = 120  # idle keep-alive connections are closed after this
    # An answer goes out as two writes (head, then body). With Nagle's algorithm on, the body
    # waits for the client to acknowledge the head, and a client past TCP's quick-ack start
    # delays that acknowledgement by up to 40 ms: every answer on a connection that has been
    # used for a while would arrive 40 ms late. Web servers turn it off; so does this one.
    disable_nagle_algorithm = True

    # A wait carries the id of every request the screen holds in its query: with thousands of
    # them the request line outgrows the standard library's 64 KiB limit. Same handling as
    # BaseHTTPRequestHandler.handle_one_request, with a longer line allowed.
    LINEA_MAX = 4 * 1024 * 1024

    def handle_one_request(self):
        try:
            self.raw_requestline = self.rfile.readline(self.LINEA_MAX + 1)
            if len(self.raw_requestline) > self.LINEA_MAX:
                self.requestline = self.request_version = self.command = ""
                self.send_error(http.HTTPStatus.REQUEST_URI_TOO_LONG)
                return
            if not self.raw_requestline:
                self.close_connection = True
                return
            if not self.parse_request():
                return
            metodo = getattr(self, "do_" + self.command, None)
            if metodo is None:
                self.send_error(http.HTTPStatus.NOT_IMPLEMENTED, f"Unsupported method ({self.command!r})")
                return
            metodo()
            self.wfile.flush()
        except TimeoutError as e:
            self.log_error("Request timed out: %r", e)
            self.close_connection = True

    def log_message(self, format, *args):  # noqa: A002 - name fixed by the base class
        if self.server.servicio.verboso:
            sys.stderr.write("[servicio] %s\n" % (format % args))

    def do_GET(self):
        self._atender()

    def do_POST(self):
        self._atender()

    def do_PUT(self):
        self._atender()

    def do_DELETE(self):
        self._atender()

    def _leer_cuerpo(self) -> bytes:
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            partes = []
            while True:
                linea = self.rfile.readline(1024)
                n = int(linea.split(b";")[0].strip() or b"0", 16)
                if n == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(partes)
                partes.append(self.rfile.read(n))
                self.rfile.readline(1024)
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def _atender(self):
        srv: Servicio = self.server.servicio
        cuerpo = self._leer_cuerpo()
        url = urllib.parse.urlsplit(self.path)
        ruta = url.path[len(PREFIJO):] if url.path.startswith(PREFIJO + "/") else url.path
        consulta = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        pet = srv._registrar(self.command, ruta, self.path, consulta, Cabeceras(self.headers.items()), cuerpo)
        try:
            estado, respuesta = srv._responder(pet, self)
            self._enviar(pet, estado, respuesta)
        except _Cortar:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def _enviar(self, pet: Peticion, estado: int, respuesta):
        """`respuesta` is a JSON value, raw bytes, or a (bytes, Fallo) pair for scripted answers."""
        srv: Servicio = self.server.servicio
        fallo = None
        if isinstance(respuesta, tuple):
            respuesta, fallo = respuesta
        datos = respuesta if isinstance(respuesta, bytes) else json.dumps(respuesta, ensure_ascii=False).encode()
        cabeceras = {"Content-Type": "application/json; charset=utf-8",
                     "Content-Length": str(len(datos)), "Cache-Control": "no-store"}
        if fallo is not None and fallo.bomba:
            datos = bomba_gzip(fallo.bomba)
            cabeceras.update({"Content-Encoding": "gzip", "Content-Length": str(len(datos))})
        if fallo is not None and fallo.sin_fin:
            del cabeceras["Content-Length"]
            cabeceras["Transfer-Encoding"] = "chunked"
        if fallo is not None and fallo.cabeceras:
            propias = {k.lower() for k in fallo.cabeceras}
            cabeceras = {k: v for k, v in cabeceras.items() if k.lower() not in propias}
            cabeceras.update(fallo.cabeceras)
        self.send_response(estado)
        for k, v in cabeceras.items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.flush()
        if fallo is not None and fallo.sin_fin:
            # A start that looks like an answer, then blanks until the client goes away.
            self.wfile.write(b"%x\r\n%s\r\n" % (len(datos), datos))
            while not srv._parada.is_set():
                self.wfile.write(b"%x\r\n%s\r\n" % (len(TROZO_SIN_FIN), TROZO_SIN_FIN))
            raise _Cortar()
        if fallo is not None and fallo.cortar_tras_cabecera:
            raise _Cortar()
        if fallo is not None and fallo.cortar_a_medias:
            self.wfile.write(datos[:max(1, len(datos) // 2)])
            self.wfile.flush()
            raise _Cortar()
        if fallo is not None and fallo.lento_ms:
            for i in range(len(datos)):
                self.wfile.write(datos[i:i + 1])
                self.wfile.flush()
                if i + 1 < len(datos) and srv._parada.wait(fallo.lento_ms / 1000):
                    raise _Cortar()
            srv._anotar_respuesta(pet, estado)
        else:
            # Told before the client can read the answer: a demo's line comes before what the
            # screen does with it, and a test that has the answer finds the line.
            srv._narrar(pet, estado)
            self.wfile.write(datos)
            self.wfile.flush()
            srv._anotar_respuesta(pet, estado, narrada=True)


# --------------------------------------------------------------------------- service


class Servicio:
    """The stand-in service. Every public method is thread-safe.

    State: one screen (names, `codigo_pc_activo`), the valid bearer tokens, the
    pairing codes still unused, the waiting requests in serving order, and recent
    clock-ins. Requests are logged in `peticiones()`.
    """

    AUTO = AUTO
    OMITIR = OMITIR

    def __init__(self, certs: str, puerto: int = 0, host: str = "127.0.0.1", *,
                 espera_max_s: float = ESPERA_MAX_S, verboso: bool = False,
                 narrar: Optional[Callable[[str], None]] = None):
        self.certs = os.path.abspath(certs)
        self.narrar = narrar  # demo: told when a screen pairs, first beats and first waits
        self._narrado: set = set()
        self.host = host
        self.puerto = puerto
        self.verboso = verboso
        self.espera_max_s = espera_max_s  # longest hold of a wait before answering unchanged
        self.repetir_fichadas = REPETIR_FICHADAS  # answers that carry each clock-in
        self.validez_enlace_s = VALIDEZ_ENLACE_S
        self._cond = threading.Condition(threading.RLock())
        self._parada = threading.Event()
        self._servidor: Optional[_Servidor] = None
        self._hilo: Optional[threading.Thread] = None
        self._secreto = secrets.token_bytes(32)
        self._tokens: set = set()
        self._revocados: set = set()
        self._enlaces: dict = {}  # pairing code -> expiry (monotonic)
        self._solicitudes: list = []
        self._fichadas: list = []
        self._servidas: set = set()  # ids of requests whose code a paired screen got
        self._fallos: list = []
        self._peticiones: list = []
        self._esperas_abiertas = 0
        self._sig_id = 1
        self._nombres = {"org": "Estudio Brisa", "local": "Brisa Centro", "pantalla": "Mostrador"}
        self._activo: Any = True
        self._periodo_ms = PERIODO_MS
        self._codigo_forzado: dict = {}

    # ----- life

    @property
    def detenido(self) -> bool:
        return self._parada.is_set()

    @property
    def origen(self) -> str:
        return f"https://{self.host}:{self.puerto}"

    @property
    def base(self) -> str:
        return self.origen + PREFIJO

    @property
    def ca(self) -> str:
        return os.path.join(self.certs, "ca.crt")

    def start(self) -> "Servicio":
        """Creates the certificates when missing and starts listening. With port 0 a free
        port is chosen and kept, so stop() then start() comes back on the same port."""
        rutas = crear_certificados(self.certs)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(rutas["server.crt"], rutas["server.key"])
        with self._cond:
            if self._servidor is not None:
                return self
            self._parada.clear()
            self._servidor = _Servidor((self.host, self.puerto), self, ctx)
            self.puerto = self._servidor.server_address[1]
            self._hilo = threading.Thread(target=self._servidor.serve_forever, kwargs={"poll_interval": 0.1},
                                          name="servicio", daemon=True)
            self._hilo.start()
        return self

    def stop(self) -> None:
        """Stops listening and drops every open connection (held waits included)."""
        with self._cond:
            srv, hilo = self._servidor, self._hilo
            self._servidor = self._hilo = None
            self._parada.set()
            self._cond.notify_all()
        if srv is None:
            return
        srv.shutdown()
        srv.server_close()
        srv.cortar_todas()
        if hilo is not None:
            hilo.join(5)

    def __enter__(self) -> "Servicio":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # ----- pairing and tokens

    def nuevo_codigo_enlace(self, fijo: Optional[str] = None, valido_s: Optional[float] = None) -> str:
        """A pairing code valid for `valido_s` (default 15 minutes), used once. `fijo` sets its text,
        which must look like ABCD-1234; a negative `valido_s` gives an already expired code."""
        if fijo is None:
            letras = "".join(secrets.choice("ABCDEFGHJKLMNPQRSTUVWXYZ") for _ in range(4))
            fijo = f"{letras}-{secrets.randbelow(10000):04d}"
        if not PATRON_ENLACE.match(fijo):
            raise ValueError(f"código de enlace mal formado: {fijo!r}")
        validez = self.validez_enlace_s if valido_s is None else valido_s
        with self._cond:
            self._enlaces[fijo] = time.monotonic() + validez
        return fijo

    def codigo_enlace_vigente(self) -> Optional[str]:
        """The newest pairing code still unused and valid, or None."""
        ahora = time.monotonic()
        with self._cond:
            vigentes = [(caduca, c) for c, caduca in self._enlaces.items() if caduca > ahora]
        return max(vigentes)[1] if vigentes else None

    def emitir_token(self) -> str:
        """A valid token, as if a screen had just paired."""
        token = secrets.token_urlsafe(32)
        with self._cond:
            self._tokens.add(token)
        return token

    def revocar(self, token: Optional[str] = None) -> None:
        """Revokes one token, or every token; held waits of a revoked token answer 401 at once."""
        with self._cond:
            quitados = {token} & self._tokens if token is not None else set(self._tokens)
            self._tokens -= quitados
            self._revocados |= quitados
            self._cond.notify_all()

    def tokens(self) -> list:
        with self._cond:
            return list(self._tokens)

    # ----- screen settings

    def fijar_activo(self, activo: Any) -> None:
        """`codigo_pc_activo` in heartbeat answers: True, False, or OMITIR to leave it out."""
        with self._cond:
            self._activo = activo

    def fijar_nombres(self, org: Any = None, local: Any = None, pantalla: Any = None) -> None:
        """Names in pairing and heartbeat answers; None keeps a name, OMITIR leaves its object out."""
        with self._cond:
            for k, v in (("org", org), ("local", local), ("pantalla", pantalla)):
                if v is not None:
                    self._nombres[k] = v

    def ajustar_codigo(self, periodo_ms: int = PERIODO_MS, *, pin: Any = AUTO, ventana: Any = AUTO,
                       cambia_en_ms: Any = AUTO, caduca_en_s: Any = AUTO) -> None:
        """Code windows of `periodo_ms`; each member may be forced to a value (None sends null)
        or left out with OMITIR. Called with no arguments it restores the defaults."""
        if periodo_ms <= 0:
            raise ValueError("periodo_ms debe ser positivo")
        with self._cond:
            self._periodo_ms = int(periodo_ms)
            self._codigo_forzado = {k: v for k, v in (("pin", pin), ("ventana", ventana),
                                                       ("cambia_en_ms", cambia_en_ms),
                                                       ("caduca_en_s", caduca_en_s)) if v is not AUTO}

    def pin_de(self, solicitud: Any, ventana: int) -> str:
        """The PIN that request `solicitud` gets in window `ventana`."""
        d = hmac.new(self._secreto, f"{solicitud}\x00{ventana}".encode(), hashlib.sha256).digest()
        return f"{int.from_bytes(d[:8], 'big') % 1_000_000:06d}"

    def codigo_actual(self, solicitud: Any, ahora_ms: Optional[float] = None) -> dict:
        """The code answer for `solicitud` now (or at `ahora_ms`, ms since the epoch)."""
        with self._cond:
            periodo, forzado = self._periodo_ms, dict(self._codigo_forzado)
        ahora = int(time.time() * 1000 if ahora_ms is None else ahora_ms)
        ventana = ahora // periodo
        cambia = periodo - ahora % periodo
        r = {"pin": self.pin_de(solicitud, ventana), "ventana": ventana, "cambia_en_ms": cambia,
             "caduca_en_s": math.ceil(cambia / 1000)}
        for k, v in forzado.items():
            if v is OMITIR:
                r.pop(k, None)
            else:
                r[k] = v
        return r

    # ----- requests and clock-ins

    def pedir_codigo(self, nombre: str, color: Optional[str] = None, *, id: Any = None,
                     delante: bool = False, tipo: str = "pin") -> Any:
        """An employee asks for a code: a request is listed for the screen (last, or first with
        `delante`). Returns its id ("sol-N" unless `id` is given)."""
        with self._cond:
            if any(s["id"] == id for s in self._solicitudes):
                raise ValueError(f"ya hay una solicitud {id!r}")
            n = self._sig_id
            self._sig_id += 1
            if id is None:
                id = f"sol-{n}"
            if color is None:
                color = COLORES[(n - 1) % len(COLORES)]
            s = {"id": id, "tipo": tipo, "empleada": {"name": nombre, "color_hex": color}}
            if delante:
                self._solicitudes.insert(0, s)
            else:
                self._solicitudes.append(s)
            self._cond.notify_all()
            return id

    def pedir_muchos(self, nombres: list) -> list:
        """Many employees ask at once: their requests are listed last in one change, so the next
        wait answer carries them all. Returns their ids."""
        with self._cond:
            ids = []
            for nombre in nombres:
                n = self._sig_id
                self._sig_id += 1
                ids.append(f"sol-{n}")
                self._solicitudes.append({"id": ids[-1], "tipo": "pin",
                                          "empleada": {"name": nombre, "color_hex": COLORES[(n - 1) % len(COLORES)]}})
            self._cond.notify_all()
            return ids

    def retirar_muchas(self, ids: list) -> None:
        """Withdraws these requests in one change (ids not listed are ignored)."""
        quitar = set(ids)
        with self._cond:
            self._solicitudes = [s for s in self._solicitudes if s["id"] not in quitar]
            self._cond.notify_all()

    def retirar(self, id: Any = None) -> Any:
        """Withdraws a request (the first one when `id` is None). Returns its id."""
        with self._cond:
            s = self._buscar(id)
            self._solicitudes.remove(s)
            self._cond.notify_all()
            return s["id"]

    def fichar(self, id: Any = None, *, nombre: Optional[str] = None, quitar: bool = True) -> Any:
        """The clock-in of a request went through (the first one when `id` is None): it is
        reported in `fichadas` of the next answers and, unless `quitar` is False, leaves the
        list. An id that is not listed needs `nombre`. Returns the id."""
        with self._cond:
            s = None
            if nombre is None or id is None or any(x["id"] == id for x in self._solicitudes):
                s = self._buscar(id)
                id = s["id"]
                nombre = nombre if nombre is not None else s["empleada"].get("name", "")
            if s is not None and quitar:
                self._solicitudes.remove(s)
            self._fichadas.append(_Fichada(id, nombre))
            self._cond.notify_all()
            return id

    def solicitudes(self) -> list:
        with self._cond:
            return json.loads(json.dumps(self._solicitudes))

    def _buscar(self, id: Any) -> dict:
        if not self._solicitudes:
            raise KeyError("no hay solicitudes")
        if id is None:
            return self._solicitudes[0]
        for s in self._solicitudes:
            if s["id"] == id or str(s["id"]) == str(id):
                return s
        raise KeyError(f"no hay solicitud {id!r}")

    # ----- scripted failures

    def fallar(self, ruta: str, estado: Optional[int] = None, *, error: Any = None,
               cuerpo: Optional[bytes] = None, estancar_s: float = 0.0, lento_ms: Optional[float] = None,
               cortar: bool = False, cortar_tras_cabecera: bool = False, cortar_a_medias: bool = False,
               sin: tuple = (), con: Optional[dict] = None, sin_fin: bool = False, bomba: int = 0,
               cabeceras: Optional[dict] = None, veces: Optional[int] = 1) -> Fallo:
        """Scripts the next `veces` requests to `ruta` ("espera" or "/espera"; None = every time).

        - `estado`: answer that status with {"error": error} (or "{}" when error is None, or the
          raw `cuerpo`) instead of the normal answer;
        - `cuerpo` alone: answer 200 with these raw bytes (not JSON, say) instead of the normal answer;
        - `sin`: the normal answer without these members (a code without "pin", a pairing
          without "token": the pairing code is spent all the same);
        - `con`: the normal answer with these members added or replaced (a token with a line
          break in it);
        - `sin_fin`: at once, status 200 (or `estado`) and a body that never ends, sent as fast
          as the client reads;
        - `bomba`: at once, status 200 (or `estado`) and a gzip body (Content-Encoding) of this
          many zero bytes;
        - `cabeceras`: response headers added, replacing ours of the same name;
        - `estancar_s`: wait that long before the head (then the scripted or normal answer);
        - `lento_ms`: send the body one byte every `lento_ms` milliseconds;
        - `cortar`: close the connection without an answer; `cortar_tras_cabecera`: after the head;
          `cortar_a_medias`: after the head and half the body.
        Scripts of a route are used in the order they were added."""
        ruta = ruta.strip("/")
        if ruta not in RUTAS:
            raise ValueError(f"ruta desconocida: {ruta!r}")
        if isinstance(sin, str):
            sin = (sin,)
        f = Fallo(ruta, estado, error, cuerpo, estancar_s, lento_ms, cortar, cortar_tras_cabecera,
                  cortar_a_medias, tuple(sin), dict(con) if con else None, sin_fin, int(bomba),
                  dict(cabeceras) if cabeceras else None, veces)
        with self._cond:
            self._fallos.append(f)
        return f

    def quitar_fallos(self, ruta: Optional[str] = None) -> None:
        with self._cond:
            self._fallos = [f for f in self._fallos if ruta is not None and f.ruta != ruta.strip("/")]

    # ----- request log

    def peticiones(self, ruta: Optional[str] = None) -> list:
        """Every request received so far (optionally of one route, "/espera" or "espera")."""
        with self._cond:
            todas = list(self._peticiones)
        if ruta is not None:
            ruta = "/" + ruta.strip("/")
            todas = [p for p in todas if p.ruta == ruta]
        return todas

    def marca(self) -> int:
        """Index of the next request to arrive; pass it as `desde` to wait only for newer ones."""
        with self._cond:
            return len(self._peticiones)

    def esperar_peticion(self, pred: Callable[[Peticion], bool] | str, timeout: float = 10.0,
                         desde: int = 0) -> Peticion:
        """Waits until a request at index >= `desde` matches `pred` (a predicate, or a route
        such as "/codigo"), and returns the first such one. Raises TimeoutError at the deadline."""
        if isinstance(pred, str):
            r = "/" + pred.strip("/")
            pred = lambda p: p.ruta == r  # noqa: E731
        encontrada: list = []

        def hay() -> bool:
            for p in self._peticiones[desde:]:
                if pred(p):
                    encontrada.append(p)
                    return True
            return False

        if not self.esperar(hay, timeout):
            vistas = ", ".join(f"{p.metodo} {p.ruta_cruda} -> {p.estado}" for p in self._peticiones[desde:])
            raise TimeoutError(f"ninguna petición cumplió la condición en {timeout} s; llegaron: [{vistas}]")
        return encontrada[0]

    def esperar(self, cond: Callable[[], bool], timeout: float = 10.0) -> bool:
        """Waits until `cond()` holds (checked under the service's lock after every change,
        request and answer); False at the deadline."""
        limite = time.monotonic() + timeout
        with self._cond:
            while not cond():
                falta = limite - time.monotonic()
                if falta <= 0:
                    return False
                self._cond.wait(min(falta, 0.5))
            return True

    def codigo_servido(self, id: Any) -> bool:
        """Whether a paired screen got a code of request `id` (a clock-in needs a PIN read on one)."""
        with self._cond:
            return str(id) in self._servidas

    def esperas_abiertas(self) -> int:
        """How many waits are being held open right now."""
        with self._cond:
            return self._esperas_abiertas

    # ----- request handling (server threads)

    def _registrar(self, metodo, ruta, cruda, consulta, cabeceras, cuerpo) -> Peticion:
        with self._cond:
            p = Peticion(len(self._peticiones), metodo, ruta, cruda, consulta, cabeceras, cuerpo,
                         time.monotonic(), time.time())
            self._peticiones.append(p)
            self._cond.notify_all()
        self._narrar(p)
        return p

    def _anotar_respuesta(self, p: Peticion, estado: int, narrada: bool = False) -> None:
        with self._cond:
            p.estado, p.t_respuesta = estado, time.monotonic()
            self._cond.notify_all()
        if not narrada:
            self._narrar(p, estado)

    _NARRACION = {
        "enlazar": "· La pantalla se ha enlazado.",
        "latido": "· La pantalla late: está en línea (un latido por minuto).",
        "espera": "· La pantalla espera solicitudes (prueba «pedir Ana»).",
        "desenlazar": "· La pantalla se ha desenlazado: vuelve a pedir un código de enlace.",
    }

    def _narrar(self, p: Peticion, estado: Optional[int] = None) -> None:
        """One line when a screen pairs or unlinks itself (`estado`: the answer's status, about
        to be sent), and on the first beat and the first wait of each token (at their arrival)."""
        if self.narrar is None:
            return
        nombre = p.ruta.lstrip("/")
        with self._cond:
            if nombre == "enlazar":
                # a 200 whose token an injected fault took out paired nothing
                toca = estado == 200 and p.token_emitido
            elif nombre == "desenlazar":
                toca = estado == 200
            elif nombre in ("latido", "espera") and estado is None:
                clave = (nombre, p.token)
                toca = p.token in self._tokens and clave not in self._narrado
                if toca:
                    self._narrado.add(clave)
            else:
                toca = False
        if toca:
            self.narrar(self._NARRACION[nombre])

    def _tomar_fallo(self, ruta: str) -> Optional[Fallo]:
        with self._cond:
            for f in self._fallos:
                if f.ruta == ruta:
                    f.usados += 1
                    if f.veces is not None and f.usados >= f.veces:
                        self._fallos.remove(f)
                    return f
        return None

    def _inyectar(self, p: Peticion, nombre: str):
        """The fault scripted for this call, taken before it is dispatched: (fault, None) when the
        call goes on to its route (perhaps after a stall), (fault, answer) when the fault answers
        in its place, (None, None) when none is scripted. Raises _Cortar for a cut connection."""
        fallo = self._tomar_fallo(nombre)
        if fallo is None:
            return None, None
        with self._cond:
            p.fallo = fallo
            self._cond.notify_all()
        if fallo.estancar_s and self._parada.wait(fallo.estancar_s):
            raise _Cortar()
        if fallo.cortar:
            raise _Cortar()
        if fallo.estado is not None or fallo.cuerpo is not None or fallo.sin_fin or fallo.bomba:
            if fallo.cuerpo is not None:
                datos = fallo.cuerpo
            elif fallo.sin_fin or fallo.bomba:
                datos = b'{"solicitudes": ['  # the start of an answer; the rest never comes
            else:
                datos = json.dumps({} if fallo.error is None else {"error": fallo.error},
                                   ensure_ascii=False).encode()
            return fallo, ((200 if fallo.estado is None else fallo.estado), (datos, fallo))
        return fallo, None

    def _responder(self, p: Peticion, manejador: _Manejador):
        nombre = p.ruta.lstrip("/")
        if not p.ruta_cruda.startswith(PREFIJO + "/") or nombre not in RUTAS:
            return 404, {"error": MSG_RUTA}
        fallo, en_su_lugar = self._inyectar(p, nombre)
        if en_su_lugar is not None:
            return en_su_lugar
        metodo, atender = RUTAS[nombre]
        if p.metodo != metodo:
            estado, respuesta = 405, {"error": MSG_METODO}
        else:
            estado, respuesta = atender(self, p)
        if fallo is not None and fallo.sin and isinstance(respuesta, dict):
            respuesta = {k: v for k, v in respuesta.items() if k not in fallo.sin}
        if fallo is not None and fallo.con and isinstance(respuesta, dict):
            respuesta = {**respuesta, **fallo.con}
        p.token_emitido = isinstance(respuesta, dict) and isinstance(respuesta.get("token"), str)
        if fallo is not None:
            datos = json.dumps(respuesta, ensure_ascii=False).encode()
            return estado, (datos, fallo)
        return estado, respuesta

    def _autorizado(self, p: Peticion):
        """None when the token is valid, else the 401 answer."""
        token = p.token
        if not token:
            return 401, {"error": MSG_SIN_TOKEN}
        with self._cond:
            if token not in self._tokens:
                return 401, {"error": MSG_TOKEN_MALO}
        return None

    def _info(self) -> dict:
        return {k: {"name": v} for k, v in self._nombres.items() if v is not OMITIR}

    def _r_enlazar(self, p: Peticion):
        datos = p.json
        codigo = datos.get("codigo_enlace") if isinstance(datos, dict) else None
        if not isinstance(codigo, str) or not PATRON_ENLACE.match(codigo):
            return 400, {"error": MSG_CODIGO_FORMATO}
        with self._cond:
            caduca = self._enlaces.get(codigo)
            if caduca is None:
                return 404, {"error": MSG_CODIGO_DESCONOCIDO}
            if time.monotonic() >= caduca:
                del self._enlaces[codigo]
                return 410, {"error": MSG_CODIGO_CADUCADO}
            del self._enlaces[codigo]
            token = secrets.token_urlsafe(32)
            self._tokens.add(token)
            self._cond.notify_all()
            return 200, {"token": token, **self._info()}

    def _r_latido(self, p: Peticion):
        if (r := self._autorizado(p)) is not None:
            return r
        with self._cond:
            r = self._info()
            if self._activo is not OMITIR:
                r["codigo_pc_activo"] = self._activo
            return 200, r

    def _r_desenlazar(self, p: Peticion):
        if (r := self._autorizado(p)) is not None:
            return r
        self.revocar(p.token)
        return 200, {"ok": True}

    def _r_codigo(self, p: Peticion):
        if (r := self._autorizado(p)) is not None:
            return r
        id = p.consulta.get("solicitud")
        with self._cond:
            s = next((s for s in self._solicitudes if str(s["id"]) == id), None)
        if s is None:
            return 404, {"error": MSG_SOLICITUD}
        with self._cond:
            self._servidas.add(str(s["id"]))
        return 200, self.codigo_actual(s["id"])

    def _r_espera(self, p: Peticion):
        if (r := self._autorizado(p)) is not None:
            return r
        token = p.token
        tengo = p.tengo or []
        limite = time.monotonic() + max(0.0, self.espera_max_s)
        with self._cond:
            self._esperas_abiertas += 1
            self._cond.notify_all()
            try:
                while True:
                    if self._parada.is_set():
                        raise _Cortar()
                    if token not in self._tokens:
                        return 401, {"error": MSG_TOKEN_MALO}
                    cambiado = [str(s["id"]) for s in self._solicitudes] != tengo
                    nueva = any(token not in f.entregada_a for f in self._fichadas)
                    falta = limite - time.monotonic()
                    if cambiado or nueva or falta <= 0:
                        break
                    self._cond.wait(falta)
                for f in self._fichadas:
                    f.entregada_a.add(token)
                    f.respuestas += 1
                fichadas = [{"id": f.id, "name": f.name} for f in self._fichadas]
                self._fichadas = [f for f in self._fichadas if f.respuestas < self.repetir_fichadas]
                return 200, {"solicitudes": json.loads(json.dumps(self._solicitudes)), "fichadas": fichadas}
            finally:
                self._esperas_abiertas -= 1
                self._cond.notify_all()


# --------------------------------------------------------------------------- command line

AYUDA = """Órdenes:
  pedir NOMBRE [#rrggbb]  una empleada pide un código
  fichar [ID]             se completa el fichaje (la primera de la lista si no se da ID)
  retirar [ID]            la empleada retira su solicitud
  lista                   solicitudes en espera y estado de la pantalla
  codigo                  nuevo código de enlace
  revocar                 el servicio retira el enlace: el token de la pantalla deja de valer, y
                          en su próxima llamada la pantalla vuelve sola al formulario de enlace
  activo on|off           código desde el ordenador encendido o apagado
  fallo RUTA COMO [N]     las N respuestas siguientes de RUTA (una; «siempre»: todas) llegan mal,
                          para ver cómo se defiende la pantalla; RUTA: enlazar, latido, espera,
                          codigo o desenlazar; COMO:
                            crudo [TEXTO]   200 con TEXTO (o una página HTML) en vez de JSON
                            cortado         la cabecera y medio cuerpo, y se corta
                            sin MIEMBRO     la respuesta de siempre sin MIEMBRO (pin, token, …)
                            goteo MS        el cuerpo, un byte cada MS milisegundos
                            error ESTADO    ese estado, sin texto de error
  arreglar [RUTA]         deshace «fallo»: las respuestas vuelven a llegar bien (las de RUTA, o todas)
  ayuda                   esta ayuda
  salir                   termina (también Ctrl-C)"""


# The service's calls under PREFIJO: name, method and the Servicio method that answers it.
RUTAS: dict = {
    "enlazar": ("POST", Servicio._r_enlazar),
    "latido": ("POST", Servicio._r_latido),
    "espera": ("GET", Servicio._r_espera),
    "codigo": ("GET", Servicio._r_codigo),
    "desenlazar": ("POST", Servicio._r_desenlazar),
}


class _Fallida(Exception):
    """A demo command that did not do what it was asked; its text (if any) says why, in one line."""


def _ejecutar(srv: Servicio, orden: str, programa: list, args: list) -> None:
    """Runs a demo command's program with the command's arguments and the pairing code in
    VANTEL_CODIGO_ENLACE; what it prints goes to this terminal. A program that ends with a
    status other than 0 has said why: the command failed."""
    sys.stdout.flush()
    entorno = dict(os.environ, VANTEL_CODIGO_ENLACE=srv.codigo_enlace_vigente() or "")
    try:
        r = subprocess.run([*programa, *args], env=entorno, stdin=subprocess.DEVNULL, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise _Fallida(f"No se pudo hacer «{orden}»: {e}") from None
    if r.returncode != 0:
        raise _Fallida()


# The demo's commands, each given the service, the command's arguments, the demo's extra
# programs and the programs run after «pedir» and «fichar» (see _orden). False ends the demo.
def _o_pedir(srv: Servicio, args: list, extras: dict, tras: dict):
    color = args.pop() if args and re.fullmatch(r"#[0-9a-fA-F]{6}", args[-1]) else None
    if not args:
        raise _Fallida("Uso: pedir NOMBRE [#rrggbb]")
    nombre = " ".join(args)
    id = srv.pedir_codigo(nombre, color)
    print(f"{nombre} pide un código (solicitud {id}).")
    sols = srv.solicitudes()
    if "pedir" in tras and srv.tokens() and sols and sols[0]["id"] == id:
        _ejecutar(srv, "pedir", tras["pedir"], [str(id)])


def _o_fichar(srv: Servicio, args: list, extras: dict, tras: dict):
    # She clocks in with the PIN she read on the screen: without a code served to a paired
    # screen there is nothing she could have typed.
    pedida = args[0] if args else None
    sol = next((s for s in srv.solicitudes() if pedida is None or str(s["id"]) == pedida), None)
    if sol is None:
        raise KeyError(pedida)
    if not srv.codigo_servido(sol["id"]):
        raise _Fallida(f"Sin fichaje: ninguna pantalla enlazada ha mostrado el código de {sol['id']}.")
    id = srv.fichar(sol["id"])
    print(f"Fichaje hecho: {id}.")
    if "fichar" in tras:
        _ejecutar(srv, "fichar", tras["fichar"], [str(id)])


def _o_retirar(srv: Servicio, args: list, extras: dict, tras: dict):
    print(f"Solicitud retirada: {srv.retirar(args[0] if args else None)}.")


def _o_lista(srv: Servicio, args: list, extras: dict, tras: dict):
    sols = srv.solicitudes()
    if not sols:
        print("No hay nadie esperando.")
    for s in sols:
        print(f"  {s['id']}: {s['empleada']['name']} ({s['empleada']['color_hex']})")
    n = len(srv.tokens())
    print(f"Pantallas enlazadas: {n}. Esperas abiertas: {srv.esperas_abiertas()}.")


def _o_codigo(srv: Servicio, args: list, extras: dict, tras: dict):
    print(f"Código de enlace: {srv.nuevo_codigo_enlace()} (caduca en 15 minutos)")


def _o_revocar(srv: Servicio, args: list, extras: dict, tras: dict):
    srv.revocar()
    print("Pantalla desenlazada.")


def _o_activo(srv: Servicio, args: list, extras: dict, tras: dict):
    if args and args[0].lower() in ("on", "off", "si", "sí", "no"):
        encendido = args[0].lower() not in ("off", "no")
        srv.fijar_activo(encendido)
        print("Código del ordenador " + ("encendido." if encendido else "apagado."))
    else:
        raise _Fallida("Uso: activo on|off")


def _o_fallo(srv: Servicio, args: list, extras: dict, tras: dict):
    respuesta = _orden_fallo(srv, args)
    if respuesta == USO_FALLO:
        raise _Fallida(respuesta)
    print(respuesta)


def _o_arreglar(srv: Servicio, args: list, extras: dict, tras: dict):
    srv.quitar_fallos(args[0] if args else None)
    print("Sin fallos pendientes" + (f" en {args[0]}." if args else "."))


def _o_ayuda(srv: Servicio, args: list, extras: dict, tras: dict):
    print(AYUDA)
    if extras:
        print("  " + ", ".join(extras) + "  (de esta demo; ver arriba)")


def _o_salir(srv: Servicio, args: list, extras: dict, tras: dict):
    return False


ORDENES: dict = {
    "pedir": _o_pedir,
    "fichar": _o_fichar,
    "retirar": _o_retirar,
    "lista": _o_lista,
    "codigo": _o_codigo,
    "revocar": _o_revocar,
    "activo": _o_activo,
    "fallo": _o_fallo,
    "arreglar": _o_arreglar,
    "ayuda": _o_ayuda,
    "?": _o_ayuda,
    "help": _o_ayuda,
    "salir": _o_salir,
    "exit": _o_salir,
    "quit": _o_salir,
}


def _orden(srv: Servicio, linea: str, extras: Optional[dict] = None,
           tras: Optional[dict] = None, fallidas: Optional[list] = None) -> bool:
    """Runs one demo command; False ends the demo. `extras` maps more command names to programs
    (argv lists), run with the command's arguments. `tras` maps «pedir» and «fichar» to programs
    run after them with the request's id, which return once the screen shows it: «pedir» only
    when her request is the first and a screen is paired, the one whose code comes up.
    A command that did not do what it was asked says why in one line and is appended to
    `fallidas` (an unknown one, a usage error, a program of `extras` or `tras` that failed)."""
    partes = linea.strip().split()
    if not partes:
        return True
    orden, args = partes[0].lower(), partes[1:]
    fallo = None
    try:
        if extras and orden in extras:
            _ejecutar(srv, orden, extras[orden], args)
        elif orden in ORDENES:
            return ORDENES[orden](srv, args, extras or {}, tras or {}) is not False
        else:
            fallo = f"No conozco la orden «{orden}». Escribe «ayuda»."
    except _Fallida as e:
        fallo = str(e)
    except KeyError:
        fallo = "No hay esa solicitud." if args else "No hay nadie esperando."
    except ValueError as e:
        fallo = f"No se puede: {e}"
    if fallo is not None:
        if fallo:
            print(fallo)
        if fallidas is not None:
            fallidas.append(" ".join(partes))
    return True


USO_FALLO = "Uso: fallo RUTA crudo [TEXTO] | cortado | sin MIEMBRO | goteo MS | error ESTADO  [N|siempre]"


def _orden_fallo(srv: Servicio, args: list) -> str:
    """`fallo RUTA COMO [ARG] [N|siempre]`: scripts the next answers of a route; gives the reply."""
    if len(args) < 2:
        return USO_FALLO
    ruta, como, resto = args[0], args[1].lower(), args[2:]
    propios = {"crudo": 0, "cortado": 0, "sin": 1, "goteo": 1, "error": 1}.get(como)
    if propios is None:
        return USO_FALLO
    veces: Optional[int] = 1
    if len(resto) > propios and (resto[-1].isdigit() or resto[-1].lower() == "siempre"):
        ultimo = resto.pop().lower()
        veces = None if ultimo == "siempre" else int(ultimo)
    if (veces is not None and veces < 1) or (como != "crudo" and len(resto) != propios):
        return USO_FALLO
    if como == "crudo":
        kw = {"cuerpo": (" ".join(resto) or "<html><body>Servicio no disponible</body></html>").encode()}
    elif como == "cortado":
        kw = {"cortar_a_medias": True}
    elif como == "sin":
        kw = {"sin": (resto[0],)}
    elif not resto[0].isdigit():
        return USO_FALLO
    elif como == "goteo":
        kw = {"lento_ms": float(resto[0])}
    else:
        kw = {"estado": int(resto[0])}
    srv.fallar(ruta, veces=veces, **kw)
    cuantas = ("todas las respuestas" if veces is None else "la próxima respuesta" if veces == 1
               else f"las {veces} próximas respuestas")
    return f"Fallo preparado: {cuantas} de {ruta.strip('/')} ({como})."


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="Servicio de fichaje local, para pruebas y demostración.")
    ap.add_argument("--port", type=int, default=38444, help="puerto en 127.0.0.1 (38444)")
    ap.add_argument("--certs", help="carpeta de los certificados (se crean si faltan)")
    ap.add_argument("--init-ca", metavar="DIR", help="solo crea DIR/ca.crt y el certificado del servidor")
    ap.add_argument("--demo", action="store_true", help="muestra un código de enlace y acepta órdenes")
    ap.add_argument("--codigo", help="código de enlace fijo, como ABCD-1234")
    ap.add_argument("--espera-max", type=float, default=ESPERA_MAX_S, help="segundos que se retiene una espera")
    ap.add_argument("-v", "--verboso", action="store_true", help="muestra cada petición")
    ap.add_argument("--orden", action="append", default=[], metavar="NOMBRE=PROGRAMA",
                    help="demo: una orden más, que ejecuta PROGRAMA con sus argumentos")
    ap.add_argument("--tras", action="append", default=[], metavar="ORDEN=PROGRAMA",
                    help="demo: tras «pedir» o «fichar», ejecuta PROGRAMA con el id de la solicitud")
    ap.add_argument("--fallidas", metavar="FICHERO",
                    help="demo: anota en FICHERO cada orden que no logró lo que pedía, una por línea")
    a = ap.parse_args(argv)
    extras = {}
    for o in a.orden:
        nombre, _, programa = o.partition("=")
        if not nombre or not programa:
            ap.error(f"--orden NOMBRE=PROGRAMA: {o!r}")
        extras[nombre.lower()] = shlex.split(programa)
    tras = {}
    for o in a.tras:
        nombre, _, programa = o.partition("=")
        if nombre.lower() not in ("pedir", "fichar") or not programa:
            ap.error(f"--tras pedir|fichar=PROGRAMA: {o!r}")
        tras[nombre.lower()] = shlex.split(programa)

    if a.init_ca:
        try:
            crear_certificados(a.init_ca)
        except (RuntimeError, OSError) as e:
            print(f"No se pudieron crear los certificados: {e}", file=sys.stderr)
            return 1
        print(f"Certificados en {os.path.abspath(a.init_ca)} (CA: ca.crt)")
        if not a.certs:
            return 0
    if not a.certs:
        ap.error("falta --certs DIR")

    srv = Servicio(a.certs, a.port, espera_max_s=a.espera_max, verboso=a.verboso,
                   narrar=_narrar_en_terminal if a.demo else None)
    try:
        srv.start()
    except (RuntimeError, OSError) as e:
        print(f"No se pudo arrancar el servicio: {e}", file=sys.stderr)
        return 1

    parar = threading.Event()
    fallidas = _Fallidas(a.fallidas)
    signal.signal(signal.SIGTERM, lambda *_: parar.set())
    # Even when started in the background (where the shell ignores SIGINT), Ctrl-C or
    # kill -INT ends the service cleanly.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        codigo = srv.nuevo_codigo_enlace(a.codigo) if (a.demo or a.codigo) else None
        print(f"Servicio de fichaje en {srv.origen}", flush=True)
        if codigo:
            print(f"Código de enlace: {codigo} (caduca en 15 minutos)", flush=True)
        if a.demo:
            _demo(srv, parar, extras, tras, fallidas)
        else:
            while not parar.wait(1):
                pass
    except KeyboardInterrupt:
        pass
    finally:
        srv.stop()
        print("\nServicio detenido.", flush=True)
    return 1 if fallidas else 0


class _Fallidas(list):
    """The demo's commands that failed, each also appended at once to a file when one is given
    (the demo's script reads it when the demo ends, however it ends)."""

    def __init__(self, fichero: Optional[str] = None):
        super().__init__()
        self.fichero = fichero

    def append(self, linea: str) -> None:
        super().append(linea)
        if self.fichero:
            try:
                with open(self.fichero, "a", encoding="utf-8") as f:
                    f.write(linea + "\n")
            except OSError as e:
                print(f"No se pudo anotar la orden fallida: {e}", file=sys.stderr)


def _narrar_en_terminal(texto: str) -> None:
    # On a terminal the line goes above the pending prompt, which is written again below it.
    if sys.stdin and sys.stdin.isatty():
        print(f"\r{texto}\n> ", end="", flush=True)
    else:
        print(texto, flush=True)


_LINEA_MAX = 4096  # a command line from a pipe, in characters


def _demo(srv: Servicio, parar: threading.Event, extras: Optional[dict] = None,
          tras: Optional[dict] = None, fallidas: Optional[list] = None) -> None:
    terminal = bool(sys.stdin and sys.stdin.isatty())
    if terminal:
        print(AYUDA, flush=True)
    else:
        print("Órdenes desde la entrada estándar, una por línea («ayuda» las lista).", flush=True)
    # Commands are read on their own thread so SIGTERM ends the demo even while input waits.
    lector = threading.Thread(target=_leer_ordenes, args=(srv, parar, terminal, extras, tras, fallidas),
                              daemon=True)
    lector.start()
    while not parar.wait(0.2):
        pass


def _leer_ordenes(srv: Servicio, parar: threading.Event, terminal: bool,
                  extras: Optional[dict] = None, tras: Optional[dict] = None,
                  fallidas: Optional[list] = None) -> None:
    """Reads one command a line, from a terminal (with a prompt) or from a pipe or file. The end
    of a terminal's input (Ctrl-D) ends the demo; the end of a pipe's leaves the service
    running until a signal."""
    seguir_sirviendo = False
    try:
        while not parar.is_set():
            try:
                linea = input("> ") if terminal else sys.stdin.readline(_LINEA_MAX)
            except EOFError:
                break
            if not terminal:
                if not linea:
                    if fallidas:
                        print(f"Órdenes que fallaron: {len(fallidas)} ({', '.join(fallidas)}).")
                    print("Fin de las órdenes; el servicio sigue. Ctrl-C o SIGTERM para terminar.",
                          flush=True)
                    seguir_sirviendo = True
                    return
                if not linea.endswith("\n") and len(linea) >= _LINEA_MAX:
                    # A line longer than any command: dropped whole.
                    while linea and not linea.endswith("\n"):
                        linea = sys.stdin.readline(_LINEA_MAX)
                    print("Línea demasiado larga; no se hace nada.", flush=True)
                    if fallidas is not None:
                        fallidas.append("(línea demasiado larga)")
                    continue
            try:
                if not _orden(srv, linea, extras, tras, fallidas):
                    break
            except Exception as e:  # one bad command must not end the terminal
                print(f"La orden falló: {e!r}")
                if fallidas is not None:
                    fallidas.append(linea.strip())
            sys.stdout.flush()
    finally:
        if not seguir_sirviendo:
            parar.set()


if __name__ == "__main__":
    sys.exit(main())
