"""Tests of the local clock-in stand-in: protocol, long-poll, code windows, scripting, log, CLI."""

import http.client
import json
import os
import re
import signal
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import servicio  # noqa: E402

AQUI = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    servicio.crear_certificados(str(d))
    return str(d)


@pytest.fixture
def srv(certs):
    s = servicio.Servicio(certs, espera_max_s=5)
    s.start()
    yield s
    s.stop()


class Cliente:
    """A minimal HTTPS client that trusts only the test CA, one connection per call."""

    def __init__(self, s, token=None):
        self.s, self.token = s, token
        self.ctx = ssl.create_default_context(cafile=s.ca)

    def abrir(self, metodo, ruta, cuerpo=None, token=..., timeout=15):
        token = self.token if token is ... else token
        h = {"X-Vantel-Pantalla": "0.1.0"}
        if token:
            h["Authorization"] = "Bearer " + token
        datos = None
        if cuerpo is not None:
            datos = cuerpo if isinstance(cuerpo, bytes) else json.dumps(cuerpo).encode()
            h["Content-Type"] = "application/json"
        c = http.client.HTTPSConnection("127.0.0.1", self.s.puerto, context=self.ctx, timeout=timeout)
        c.request(metodo, servicio.PREFIJO + ruta, body=datos, headers=h)
        return c, c.getresponse()

    def __call__(self, metodo, ruta, cuerpo=None, **kw):
        c, r = self.abrir(metodo, ruta, cuerpo, **kw)
        try:
            texto = r.read()
            return r.status, json.loads(texto) if texto else None
        finally:
            c.close()


def enlazado(s):
    return Cliente(s, s.emitir_token())


def en_hilo(f, *a, **kw):
    """Runs f in a thread; returns a getter for (result, seconds taken)."""
    caja = {}

    def correr():
        t0 = time.monotonic()
        try:
            caja["r"] = f(*a, **kw)
        except Exception as e:  # noqa: BLE001 - handed back to the test
            caja["r"] = e
        caja["t"] = time.monotonic() - t0

    h = threading.Thread(target=correr, daemon=True)
    h.start()

    def obtener(timeout=10):
        h.join(timeout)
        assert not h.is_alive(), "the call did not end"
        return caja["r"], caja["t"]

    return obtener


# --------------------------------------------------------------------------- pairing and auth


def test_enlazar_da_token_y_nombres_y_el_codigo_vale_una_vez(srv):
    cod = srv.nuevo_codigo_enlace()
    assert servicio.PATRON_ENLACE.match(cod)
    c = Cliente(srv)
    st, r = c("POST", "/enlazar", {"codigo_enlace": cod})
    assert st == 200
    assert r["org"]["name"] and r["local"]["name"] and r["pantalla"]["name"]
    assert len(r["token"]) >= 32
    st2, r2 = Cliente(srv, r["token"])("POST", "/latido", {})
    assert st2 == 200 and r2["codigo_pc_activo"] is True and r2["local"] == r["local"]
    st3, r3 = c("POST", "/enlazar", {"codigo_enlace": cod})
    assert 400 <= st3 < 500 and r3["error"]


@pytest.mark.parametrize("cuerpo,estado", [
    ({"codigo_enlace": "ZZZZ-0000"}, 404),  # never issued
    ({"codigo_enlace": "abcd-1234"}, 400),  # lower case
    ({"codigo_enlace": "ABCD1234"}, 400),
    ({}, 400),
    (b"no es json", 400),
    ("CADUCADO", 410),
])
def test_enlazar_rechaza_con_mensaje_en_castellano(srv, cuerpo, estado):
    if cuerpo == "CADUCADO":
        cuerpo = {"codigo_enlace": srv.nuevo_codigo_enlace("QWER-5678", valido_s=-1)}
    st, r = Cliente(srv)("POST", "/enlazar", cuerpo)
    assert st == estado
    assert isinstance(r["error"], str) and r["error"] and r["error"][0].isupper()
    assert not srv.tokens()


@pytest.mark.parametrize("metodo,ruta,cuerpo", [
    ("POST", "/latido", {}),
    ("GET", "/espera?tengo=", None),
    ("GET", "/codigo?solicitud=sol-1", None),
    ("POST", "/desenlazar", {}),
])
def test_rutas_con_token_dan_401_sin_token_con_token_ajeno_o_revocado(srv, metodo, ruta, cuerpo):
    srv.pedir_codigo("Ana")
    revocado = srv.emitir_token()
    srv.revocar(revocado)
    for token in (None, "inventado", revocado):
        st, r = Cliente(srv, token)(metodo, ruta, cuerpo)
        assert st == 401, token
        assert r["error"]


def test_desenlazar_revoca_solo_ese_token(srv):
    a, b = enlazado(srv), enlazado(srv)
    assert a("POST", "/desenlazar", {})[0] == 200
    assert a("POST", "/latido", {})[0] == 401
    assert b("POST", "/latido", {})[0] == 200


def test_latido_sigue_nombres_y_activo_y_puede_omitirlos(srv):
    c = enlazado(srv)
    srv.fijar_nombres(local="Tienda Norte")
    srv.fijar_activo(False)
    assert c("POST", "/latido", {})[1]["local"] == {"name": "Tienda Norte"}
    assert c("POST", "/latido", {})[1]["codigo_pc_activo"] is False
    srv.fijar_activo(servicio.OMITIR)
    srv.fijar_nombres(org=servicio.OMITIR)
    r = c("POST", "/latido", {})[1]
    assert "codigo_pc_activo" not in r and "org" not in r and r["pantalla"]


# --------------------------------------------------------------------------- long-poll


def test_espera_con_lista_distinta_responde_al_momento(srv):
    c = enlazado(srv)
    srv.pedir_codigo("Ana López", "#112233")
    t0 = time.monotonic()
    st, r = c("GET", "/espera?tengo=")
    assert time.monotonic() - t0 < 1
    assert st == 200
    assert r == {"solicitudes": [{"id": "sol-1", "tipo": "pin",
                                  "empleada": {"name": "Ana López", "color_hex": "#112233"}}],
                 "fichadas": []}


@pytest.mark.parametrize("suceso,espera", [
    ("pedir", lambda r: [s["empleada"]["name"] for s in r["solicitudes"]] == ["Ana", "Berta", "Carla"]),
    ("retirar", lambda r: [s["id"] for s in r["solicitudes"]] == ["sol-2"]),
    ("fichar", lambda r: [s["id"] for s in r["solicitudes"]] == ["sol-2"]
     and r["fichadas"] == [{"id": "sol-1", "name": "Ana"}]),
    ("revocar", None),
])
def test_espera_retenida_se_suelta_al_cambiar(srv, suceso, espera):
    c = enlazado(srv)
    srv.pedir_codigo("Ana")
    srv.pedir_codigo("Berta")
    obtener = en_hilo(c, "GET", "/espera?tengo=sol-1%2Csol-2")
    assert srv.esperar(lambda: srv.esperas_abiertas() == 1, 3)
    time.sleep(0.3)  # the wait must still be held after a moment with no change
    assert srv.esperas_abiertas() == 1
    t = time.monotonic()
    {"pedir": lambda: srv.pedir_codigo("Carla"), "retirar": lambda: srv.retirar("sol-1"),
     "fichar": lambda: srv.fichar("sol-1"), "revocar": lambda: srv.revocar(c.token)}[suceso]()
    (st, r), _ = obtener()
    assert time.monotonic() - t < 1
    if espera is None:
        assert st == 401 and r["error"]
    else:
        assert st == 200 and espera(r), r


def test_muchas_solicitudes_en_un_cambio_y_una_espera_que_las_tiene_todas(srv):
    c = enlazado(srv)
    ids = srv.pedir_muchos([f"Empleada {i}" for i in range(10000)])
    st, r = c("GET", "/espera?tengo=")
    assert st == 200 and [s["id"] for s in r["solicitudes"]] == ids
    # the next wait names all of them: a request line of about 120 KB
    tengo = urllib.parse.quote(",".join(ids), safe="")
    assert len(tengo) > 65536
    obtener = en_hilo(c, "GET", "/espera?tengo=" + tengo)
    assert srv.esperar(lambda: srv.esperas_abiertas() == 1, 5), "the wait is held, not refused"
    srv.retirar_muchas(ids[1:] + ["no-listada"])
    (st, r), _ = obtener()
    assert st == 200 and [s["id"] for s in r["solicitudes"]] == ids[:1]


def test_espera_sin_cambios_responde_al_limite(srv):
    srv.espera_max_s = 0.6
    c = enlazado(srv)
    srv.pedir_codigo("Ana")
    t0 = time.monotonic()
    st, r = c("GET", "/espera?tengo=sol-1")
    assert 0.55 <= time.monotonic() - t0 < 2
    assert st == 200 and [s["id"] for s in r["solicitudes"]] == ["sol-1"]


def test_fichadas_se_repiten_unas_respuestas_sin_soltar_la_espera(srv):
    srv.espera_max_s = 0.4
    c = enlazado(srv)
    srv.pedir_codigo("Ana")
    srv.fichar()
    vistas = []
    for _ in range(srv.repetir_fichadas + 1):
        t0 = time.monotonic()
        st, r = c("GET", "/espera?tengo=")
        vistas.append((r["fichadas"], time.monotonic() - t0))
    assert [f for f, _ in vistas] == [[{"id": "sol-1", "name": "Ana"}]] * srv.repetir_fichadas + [[]]
    assert vistas[0][1] < 0.3  # the first report is immediate
    assert all(t >= 0.35 for _, t in vistas[1:])  # repeats ride on held waits, no busy loop


def test_fichar_id_no_listado_con_nombre_suelta_la_espera(srv):
    c = enlazado(srv)
    obtener = en_hilo(c, "GET", "/espera?tengo=")
    assert srv.esperar(lambda: srv.esperas_abiertas() == 1, 3)
    srv.fichar("otra", nombre="Dora")
    (st, r), t = obtener()
    assert st == 200 and r["fichadas"] == [{"id": "otra", "name": "Dora"}] and t < 1.5
    with pytest.raises(KeyError):
        srv.fichar("nadie")


# --------------------------------------------------------------------------- codes


def test_codigo_ventanas_de_30_segundos(srv):
    c = enlazado(srv)
    id = srv.pedir_codigo("Ana")
    antes = time.time() * 1000
    st, r = c("GET", "/codigo?solicitud=" + id)
    despues = time.time() * 1000
    assert st == 200
    assert isinstance(r["pin"], str) and len(r["pin"]) == 6 and r["pin"].isdigit()
    assert antes // 30000 <= r["ventana"] <= despues // 30000
    fin = (r["ventana"] + 1) * 30000
    assert fin - despues - 5 <= r["cambia_en_ms"] <= fin - antes + 5
    assert 0 < r["cambia_en_ms"] <= 30000
    assert r["caduca_en_s"] == -(-r["cambia_en_ms"] // 1000)
    assert r["pin"] == srv.pin_de(id, r["ventana"])


def test_codigo_periodo_corto_cambia_de_ventana_y_de_pin(srv):
    srv.ajustar_codigo(400)
    c = enlazado(srv)
    id = srv.pedir_codigo("Ana")
    pins = {}
    limite = time.monotonic() + 5
    while len(pins) < 3 and time.monotonic() < limite:
        r = c("GET", "/codigo?solicitud=" + id)[1]
        assert 0 < r["cambia_en_ms"] <= 400
        assert r["ventana"] == int(time.time() * 1000) // 400 or r["cambia_en_ms"] < 50
        pins[r["ventana"]] = r["pin"]
        time.sleep(r["cambia_en_ms"] / 1000 + 0.02)
    ventanas = sorted(pins)
    assert len(ventanas) == 3 and ventanas[2] - ventanas[0] == 2
    assert len(set(pins.values())) == 3  # a new window, a new PIN (HMAC: collisions 1e-6)
    assert pins == {v: srv.pin_de(id, v) for v in ventanas}


def test_codigo_miembros_forzados_u_omitidos(srv):
    c = enlazado(srv)
    id = srv.pedir_codigo("Ana")
    srv.ajustar_codigo(pin=4321, cambia_en_ms=servicio.OMITIR, caduca_en_s=30)
    r = c("GET", "/codigo?solicitud=" + id)[1]
    assert r["pin"] == 4321 and "cambia_en_ms" not in r and r["caduca_en_s"] == 30
    srv.ajustar_codigo(cambia_en_ms=None)
    r = c("GET", "/codigo?solicitud=" + id)[1]
    assert r["cambia_en_ms"] is None and len(r["pin"]) == 6
    srv.ajustar_codigo()
    assert isinstance(c("GET", "/codigo?solicitud=" + id)[1]["cambia_en_ms"], int)


def test_codigo_404_para_desconocida_retirada_o_fichada(srv):
    c = enlazado(srv)
    a, b = srv.pedir_codigo("Ana"), srv.pedir_codigo("Berta")
    srv.pedir_codigo("Coma", id="x,y ñ")
    srv.retirar(a)
    srv.fichar(b)
    for id in (a, b, "nada", ""):
        st, r = c("GET", "/codigo?solicitud=" + id)
        assert st == 404 and r["error"], id
    assert c("GET", "/codigo?solicitud=x%2Cy%20%C3%B1")[0] == 200


# --------------------------------------------------------------------------- scripted failures


@pytest.mark.parametrize("kw,estado,cuerpo", [
    ({"estado": 500, "error": "Fallo interno"}, 500, b'{"error": "Fallo interno"}'),
    ({"estado": 404}, 404, b"{}"),
    ({"estado": 401, "cuerpo": b"<html>no</html>"}, 401, b"<html>no</html>"),
    ({"estado": 401, "error": ""}, 401, b'{"error": ""}'),
])
def test_fallo_con_estado_una_vez(srv, kw, estado, cuerpo):
    c = enlazado(srv)
    srv.fallar("latido", **kw)
    conn, r = c.abrir("POST", "/latido", {})
    assert (r.status, r.read()) == (estado, cuerpo)
    conn.close()
    assert c("POST", "/latido", {})[0] == 200  # one-shot


def test_fallo_persistente_hasta_quitarlo_y_en_orden(srv):
    c = enlazado(srv)
    srv.fallar("/codigo", 503, veces=None)
    srv.fallar("latido", 500, veces=2)
    srv.fallar("latido", 404)
    assert [c("POST", "/latido", {})[0] for _ in range(4)] == [500, 500, 404, 200]
    assert [c("GET", "/codigo?solicitud=a")[0] for _ in range(3)] == [503] * 3
    srv.quitar_fallos("codigo")
    assert c("GET", "/codigo?solicitud=a")[0] == 404
    with pytest.raises(ValueError):
        srv.fallar("otra", 500)


def test_fallo_estancar_cabecera(srv):
    c = enlazado(srv)
    srv.fallar("latido", estancar_s=0.8)
    t0 = time.monotonic()
    conn, r = c.abrir("POST", "/latido", {})
    assert time.monotonic() - t0 >= 0.75
    assert r.status == 200 and json.loads(r.read())["pantalla"]
    conn.close()


def test_fallo_cuerpo_lento_tras_cabecera_rapida(srv):
    c = enlazado(srv)
    srv.fallar("latido", lento_ms=8)
    t0 = time.monotonic()
    conn, r = c.abrir("POST", "/latido", {})
    t_cabecera = time.monotonic() - t0
    datos = r.read()
    t_total = time.monotonic() - t0
    conn.close()
    assert r.status == 200 and json.loads(datos)["codigo_pc_activo"] is True
    assert t_cabecera < 0.3
    assert t_total >= (len(datos) - 1) * 0.008


def test_fallo_estado_con_cuerpo_lento(srv):
    c = enlazado(srv)
    srv.fallar("codigo", 500, error="x", lento_ms=50)
    t0 = time.monotonic()
    conn, r = c.abrir("GET", "/codigo?solicitud=a")
    assert r.status == 500 and time.monotonic() - t0 < 0.3
    assert r.read() == b'{"error": "x"}' and time.monotonic() - t0 >= 0.6
    conn.close()


@pytest.mark.parametrize("kw,error", [
    ({"cortar": True}, http.client.RemoteDisconnected),
    ({"cortar_tras_cabecera": True}, http.client.IncompleteRead),
    ({"cortar": True, "estancar_s": 0.3}, http.client.RemoteDisconnected),
])
def test_fallo_cortar_conexion(srv, kw, error):
    srv.espera_max_s = 0.2
    c = enlazado(srv)
    srv.fallar("espera", **kw)
    with pytest.raises(error):
        c("GET", "/espera?tengo=")
    p = srv.esperar_peticion("/espera")
    assert p.estado is None
    assert c("GET", "/espera?tengo=")[0] == 200  # the service goes on


@pytest.mark.parametrize("ruta,metodo,cuerpo,kw,visto", [
    # a 200 whose body is not JSON
    ("/espera?tengo=", "GET", None, {"cuerpo": b"<html>proxy</html>"}, (200, b"<html>proxy</html>")),
    # the normal answer without a member
    ("/codigo?solicitud=ID", "GET", None, {"sin": "pin"}, (200, {"ventana", "cambia_en_ms", "caduca_en_s"})),
    ("/enlazar", "POST", {"codigo_enlace": "ABCD-1234"}, {"sin": ("token",)}, (200, {"org", "local", "pantalla"})),
])
def test_fallo_respuesta_cruda_o_sin_miembro(srv, ruta, metodo, cuerpo, kw, visto):
    c = enlazado(srv)
    srv.nuevo_codigo_enlace("ABCD-1234")
    ruta = ruta.replace("ID", str(srv.pedir_codigo("Ana")))
    tokens = len(srv.tokens())
    srv.fallar(ruta.split("?")[0], **kw)
    conn, r = c.abrir(metodo, ruta, cuerpo)
    datos = r.read()
    conn.close()
    estado, esperado = visto
    assert r.status == estado
    if isinstance(esperado, bytes):
        assert datos == esperado
    else:
        assert set(json.loads(datos)) == esperado
    if ruta == "/enlazar":
        # the pairing went through on the service's side: the code is spent
        assert len(srv.tokens()) == tokens + 1
        assert c(metodo, ruta, cuerpo)[0] == 404
    else:
        assert set(c(metodo, ruta, cuerpo)[1]) >= ({"solicitudes"} if "espera" in ruta else {"pin"})


def test_fallo_cuerpo_cortado_a_medias(srv):
    c = enlazado(srv)
    srv.pedir_codigo("Ana")
    srv.fallar("espera", cortar_a_medias=True)
    conn, r = c.abrir("GET", "/espera?tengo=")
    assert r.status == 200
    total = int(r.getheader("Content-Length"))
    with pytest.raises(http.client.IncompleteRead) as e:
        r.read()
    conn.close()
    assert 0 < len(e.value.partial) < total
    assert srv.esperar_peticion("/espera").estado is None
    assert c("GET", "/espera?tengo=")[0] == 200  # one-shot


def test_fallo_cuerpo_sin_fin_al_momento(srv):
    c = enlazado(srv)
    srv.fallar("espera", sin_fin=True)
    t0 = time.monotonic()
    conn, r = c.abrir("GET", "/espera?tengo=")
    assert r.status == 200 and r.getheader("Transfer-Encoding") == "chunked"
    assert time.monotonic() - t0 < 1  # not held as a wait is
    leidos = 0
    while leidos < 8 * 1024 * 1024:
        leidos += len(r.read(65536))
    conn.close()  # the client goes away; so does the service's side
    p = srv.esperar_peticion("/espera")
    assert p.fallo is not None and p.fallo.sin_fin and p.estado is None
    assert srv.esperar(lambda: srv.esperas_abiertas() == 0, 5)
    assert c("GET", "/espera?tengo=", timeout=10)[0] == 200  # one-shot, and the service goes on


def test_fallo_bomba_gzip_y_cabeceras_propias(srv):
    import zlib

    c = enlazado(srv)
    srv.fallar("latido", bomba=64 << 20, cabeceras={"content-type": "text/plain", "X-Otra": "1"})
    conn, r = c.abrir("POST", "/latido", {})
    datos = r.read()
    conn.close()
    assert r.status == 200 and r.getheader("Content-Encoding") == "gzip"
    assert r.getheader("Content-Type") == "text/plain" and r.getheader("X-Otra") == "1"
    assert int(r.getheader("Content-Length")) == len(datos) < 200 * 1024
    claro = zlib.decompress(datos, 31)
    assert len(claro) == 64 << 20 and claro.count(0) == len(claro)


def test_fallo_con_miembros_cambiados(srv):
    srv.nuevo_codigo_enlace("ABCD-1234")
    srv.fallar("enlazar", con={"token": "a\r\nb", "extra": 1})
    estado, r = Cliente(srv)("POST", "/enlazar", {"codigo_enlace": "ABCD-1234"})
    assert estado == 200 and r["token"] == "a\r\nb" and r["extra"] == 1 and r["local"]


# --------------------------------------------------------------------------- request log


def test_registro_de_peticiones(srv):
    c = enlazado(srv)
    srv.pedir_codigo("Ana")
    srv.pedir_codigo("Berta")
    m = srv.marca()
    t0 = time.monotonic()
    c("POST", "/latido", {})
    c("GET", "/codigo?solicitud=sol-2")
    # An answer is noted once it is fully sent, which may be just after the client has it.
    assert srv.esperar(lambda: all(p.estado is not None for p in srv.peticiones()[m:]), 2)
    ps = srv.peticiones()[m:]
    assert [(p.metodo, p.ruta, p.estado) for p in ps] == [("POST", "/latido", 200), ("GET", "/codigo", 200)]
    lat, cod = ps
    assert lat.cuerpo == b"{}" and lat.json == {}
    assert lat.cabeceras["content-type"] == "application/json"
    assert lat.cabeceras["X-Vantel-Pantalla"] == "0.1.0"
    assert lat.cabeceras["Authorization"] == "Bearer " + c.token and lat.token == c.token
    assert cod.cuerpo == b"" and "content-type" not in cod.cabeceras
    assert cod.consulta == {"solicitud": "sol-2"}
    assert cod.ruta_cruda == servicio.PREFIJO + "/codigo?solicitud=sol-2"
    assert t0 <= lat.t_mono <= lat.t_respuesta <= cod.t_mono
    assert abs(lat.t_reloj - time.time()) < 5


def test_registro_de_tengo_crudo_y_espera_de_peticion(srv):
    c = enlazado(srv)
    srv.pedir_codigo("Ana")
    srv.pedir_codigo("Berta")
    obtener = en_hilo(c, "GET", "/espera?tengo=sol-1%2Csol-2")
    p = srv.esperar_peticion(lambda p: p.ruta == "/espera", timeout=3)
    assert p.ruta_cruda.endswith("tengo=sol-1%2Csol-2")
    assert p.tengo == ["sol-1", "sol-2"] and p.estado is None  # held, not answered yet
    srv.retirar()
    assert obtener()[0][0] == 200
    assert srv.esperar(lambda: p.estado == 200, 2)
    with pytest.raises(TimeoutError):
        srv.esperar_peticion("/latido", timeout=0.2, desde=srv.marca())
    assert srv.peticiones("espera") == [p]


def test_ruta_desconocida_y_metodo_equivocado(srv):
    c = enlazado(srv)
    assert c("GET", "/otra")[0] == 404
    assert c("GET", "/latido")[0] == 405


# --------------------------------------------------------------------------- life, certificates, CLI


def test_parar_corta_esperas_y_vuelve_en_el_mismo_puerto(srv):
    c = enlazado(srv)
    obtener = en_hilo(c, "GET", "/espera?tengo=")
    assert srv.esperar(lambda: srv.esperas_abiertas() == 1, 3)
    puerto = srv.puerto
    srv.stop()
    r, t = obtener()
    assert isinstance(r, (ConnectionError, http.client.HTTPException, OSError)) and t < 2
    srv.start()
    assert srv.puerto == puerto
    assert c("POST", "/latido", {})[0] == 200  # tokens survive a restart


def test_certificados_permisos_y_no_se_rehacen(tmp_path):
    d = str(tmp_path / "ca")
    rutas = servicio.crear_certificados(d)
    assert sorted(os.listdir(d)) == ["ca.crt", "server.crt", "server.key"]  # no CA key left behind
    assert os.stat(rutas["server.key"]).st_mode & 0o777 == 0o600
    antes = open(rutas["server.crt"]).read()
    servicio.crear_certificados(d)
    assert open(rutas["server.crt"]).read() == antes
    salida = subprocess.run(["openssl", "verify", "-CAfile", rutas["ca.crt"], rutas["server.crt"]],
                            capture_output=True, text=True)
    assert salida.returncode == 0, salida.stderr
    # localhost is in the certificate too
    s = servicio.Servicio(d).start()
    try:
        ctx = ssl.create_default_context(cafile=rutas["ca.crt"])
        conn = http.client.HTTPSConnection("localhost", s.puerto, context=ctx, timeout=5)
        conn.request("POST", servicio.PREFIJO + "/latido", body=b"{}")
        assert conn.getresponse().status == 401
        conn.close()
    finally:
        s.stop()


def test_cli_sirve_y_termina_con_sigint(certs):
    p = subprocess.Popen([sys.executable, os.path.join(AQUI, "servicio.py"), "--port", "0", "--certs", certs,
                          "--codigo", "ABCD-1234"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        linea = p.stdout.readline()
        assert linea.startswith("Servicio de fichaje en https://127.0.0.1:")
        puerto = int(linea.rsplit(":", 1)[1])
        assert "ABCD-1234" in p.stdout.readline()

        class S:
            ca = os.path.join(certs, "ca.crt")

        S.puerto = puerto
        st, r = Cliente(S)("POST", "/enlazar", {"codigo_enlace": "ABCD-1234"})
        assert st == 200
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=10)
        assert p.returncode == 0, err
        assert "detenido" in out and r["token"] not in out + err
    finally:
        if p.poll() is None:
            p.kill()


@pytest.mark.parametrize("orden,sale,efecto", [
    ("pedir Ana López #aabbcc", "solicitud sol-1", lambda s: s.solicitudes()[0]["empleada"]
     == {"name": "Ana López", "color_hex": "#aabbcc"}),
    ("fichar", "No hay nadie", lambda s: True),
    ("retirar sol-9", "No hay esa solicitud", lambda s: True),
    ("codigo", "Código de enlace: ", lambda s: len(s._enlaces) == 1),
    ("activo off", "apagado", lambda s: s._activo is False),
    ("revocar", "desenlazada", lambda s: not s.tokens()),
    ("xyz", "ayuda", lambda s: True),
    ("fallo espera cortado siempre", "todas las respuestas de espera",
     lambda s: [(f.ruta, f.cortar_a_medias, f.veces) for f in s._fallos] == [("espera", True, None)]),
    ("fallo codigo sin pin", "la próxima respuesta de codigo",
     lambda s: [(f.sin, f.veces) for f in s._fallos] == [(("pin",), 1)]),
    ("fallo espera crudo no es json 3", "las 3 próximas",
     lambda s: [(f.cuerpo, f.estado, f.veces) for f in s._fallos] == [(b"no es json", None, 3)]),
    ("fallo latido crudo", "latido (crudo)", lambda s: s._fallos[0].cuerpo.startswith(b"<html>")),
    ("fallo latido goteo 2000", "latido (goteo)", lambda s: s._fallos[0].lento_ms == 2000),
    ("fallo /enlazar error 503 2", "las 2 próximas", lambda s: (s._fallos[0].estado, s._fallos[0].veces) == (503, 2)),
    ("fallo otra cortado", "No se puede", lambda s: not s._fallos),
    ("fallo espera", "Uso: fallo", lambda s: not s._fallos),
    ("fallo codigo sin", "Uso: fallo", lambda s: not s._fallos),
    ("fallo codigo cortado 0", "Uso: fallo", lambda s: not s._fallos),
    ("fallo latido goteo rápido", "Uso: fallo", lambda s: not s._fallos),
])
def test_ordenes_de_la_demo(certs, capsys, orden, sale, efecto):
    s = servicio.Servicio(certs)
    s.emitir_token()
    fallidas = []
    assert servicio._orden(s, orden, fallidas=fallidas) is True
    assert sale in capsys.readouterr().out
    assert efecto(s)
    # a command that did nothing of what it was asked is a failed one
    assert fallidas == ([orden] if orden in FALLAN else [])


FALLAN = {"fichar", "retirar sol-9", "xyz", "fallo otra cortado", "fallo espera", "fallo codigo sin",
          "fallo codigo cortado 0", "fallo latido goteo rápido"}


def test_la_demo_ficha_solo_lo_que_una_pantalla_enlazada_mostro(certs, capsys):
    s = servicio.Servicio(certs).start()
    try:
        c = Cliente(s)
        c.token = s.emitir_token()
        ana, luis = s.pedir_codigo("Ana"), s.pedir_codigo("Luis")
        # her code was never asked for by a paired screen (an unknown token gets a 401)
        assert c("GET", f"/codigo?solicitud={ana}", token="ajeno")[0] == 401
        fallidas = []
        assert servicio._orden(s, "fichar", fallidas=fallidas) is True
        assert f"Sin fichaje: ninguna pantalla enlazada ha mostrado el código de {ana}." in \
            capsys.readouterr().out
        assert fallidas == ["fichar"] and [x["id"] for x in s.solicitudes()] == [ana, luis]
        # once the screen got her code, her clock-in goes through; his still does not
        assert c("GET", f"/codigo?solicitud={ana}")[0] == 200
        assert servicio._orden(s, f"fichar {luis}", fallidas=fallidas) is True
        assert servicio._orden(s, f"fichar {ana}", fallidas=fallidas) is True
        out = capsys.readouterr().out
        assert f"Fichaje hecho: {ana}." in out and f"Fichaje hecho: {luis}" not in out
        assert fallidas == ["fichar", f"fichar {luis}"]
        assert [x["id"] for x in s.solicitudes()] == [luis]
    finally:
        s.stop()


def test_orden_extra_que_falla_cuenta_como_fallida(certs, capfd):
    s = servicio.Servicio(certs)
    fallidas = []
    programa = [sys.executable, "-c", "print('La pantalla no se ha enlazado.'); raise SystemExit(1)"]
    assert servicio._orden(s, "enlazar", {"enlazar": programa}, fallidas=fallidas) is True
    assert servicio._orden(s, "ver", {"ver": [sys.executable, "-c", "pass"]}, fallidas=fallidas)
    assert capfd.readouterr().out == "La pantalla no se ha enlazado.\n"
    assert fallidas == ["enlazar"]


def test_narracion_de_la_demo_una_linea_por_suceso(certs):
    lineas = []
    s = servicio.Servicio(certs, espera_max_s=0.2, narrar=lineas.append).start()
    try:
        c = Cliente(s)
        assert c("POST", "/latido", {}, token="ajeno")[0] == 401  # an unknown screen says nothing
        s.nuevo_codigo_enlace("ABCD-1234")
        st, r = c("POST", "/enlazar", {"codigo_enlace": "ABCD-1234"})
        assert st == 200
        c.token = r["token"]
        for _ in range(2):
            assert c("POST", "/latido", {})[0] == 200
            assert c("GET", "/espera")[0] == 200
        assert lineas == [servicio.Servicio._NARRACION[k] for k in ("enlazar", "latido", "espera")]
        # a screen paired again is a new screen: told again
        s.nuevo_codigo_enlace("EFGH-5678")
        c.token = c("POST", "/enlazar", {"codigo_enlace": "EFGH-5678"})[1]["token"]
        assert c("POST", "/latido", {})[0] == 200
        assert lineas[3:] == [servicio.Servicio._NARRACION[k] for k in ("enlazar", "latido")]
        # a 200 without a token, as "fallo enlazar sin token" gives, pairs nothing: not told
        s.nuevo_codigo_enlace("JKLM-9012")
        servicio._orden(s, "fallo enlazar sin token")
        st, r = c("POST", "/enlazar", {"codigo_enlace": "JKLM-9012"})
        assert st == 200 and "token" not in r
        assert len(lineas) == 5
        # the screen unlinks itself: told once; a refused unlink says nothing
        assert c("POST", "/desenlazar", {})[0] == 200
        assert c("POST", "/desenlazar", {})[0] == 401
        assert lineas[5:] == [servicio.Servicio._NARRACION["desenlazar"]]
    finally:
        s.stop()


@pytest.mark.parametrize("con_codigo", [True, False])
def test_orden_extra_de_la_demo_recibe_argumentos_y_codigo(certs, capfd, con_codigo):
    s = servicio.Servicio(certs)
    codigo = s.nuevo_codigo_enlace() if con_codigo else ""
    s.nuevo_codigo_enlace(valido_s=-1)  # an expired one is never handed out
    programa = [sys.executable, "-c",
                "import os, sys; print('codigo=' + os.environ['VANTEL_CODIGO_ENLACE'], sys.argv[1:])"]
    assert servicio._orden(s, "Enlazar uno dos", {"enlazar": programa}) is True
    assert f"codigo={codigo} ['uno', 'dos']" in capfd.readouterr().out
    assert servicio._orden(s, "ayuda", {"enlazar": programa}) is True
    assert "enlazar" in capfd.readouterr().out


def test_orden_arreglar_quita_los_fallos(certs, capsys):
    s = servicio.Servicio(certs)
    for orden in ("fallo espera cortado siempre", "fallo codigo sin pin", "arreglar codigo"):
        servicio._orden(s, orden)
    assert [f.ruta for f in s._fallos] == ["espera"]
    servicio._orden(s, "arreglar")
    assert not s._fallos
    assert "Sin fallos pendientes." in capsys.readouterr().out


def test_la_demo_lee_ordenes_de_una_tuberia_y_sigue_hasta_una_senal(certs, tmp_path):
    salida = tmp_path / "salida.txt"
    with open(salida, "wb") as f:
        p = subprocess.Popen([sys.executable, servicio.__file__, "--port", "0", "--certs", certs,
                              "--demo", "--tras", "pedir=echo mostrada", "--tras", "fichar=echo tras",
                              "--fallidas", str(tmp_path / "fallidas")],
                             stdin=subprocess.PIPE, stdout=f, stderr=subprocess.STDOUT)
    try:
        p.stdin.write("pedir Ana López\nfichar\n".encode() + b"x" * 10_000 + b"\nlista\n")
        p.stdin.close()

        def leido(texto):
            limite = time.monotonic() + 20
            while time.monotonic() < limite:
                if texto in salida.read_text():
                    return True
                time.sleep(0.05)
            return False

        assert leido("Fin de las órdenes"), salida.read_text()
        texto = salida.read_text()
        # no screen is paired: nothing waits for her code to show, and no clock-in is told
        assert "Ana López pide un código (solicitud sol-1).\nSin fichaje" in texto
        assert "Fichaje hecho" not in texto and "tras" not in texto
        assert "Línea demasiado larga" in texto and "sol-1: Ana López" in texto  # she still waits
        assert "Órdenes que fallaron: 2 (fichar, (línea demasiado larga)).\nFin de" in texto
        assert (tmp_path / "fallidas").read_text() == "fichar\n(línea demasiado larga)\n"
        # the end of the pipe leaves the service running; SIGTERM ends it at once, saying by
        # its status that commands failed
        time.sleep(0.5)
        assert p.poll() is None
        p.send_signal(signal.SIGTERM)
        assert p.wait(timeout=3) == 1
        assert "Servicio detenido." in salida.read_text()
    finally:
        p.kill()
        p.wait()


def test_la_tabla_de_ordenes_del_readme_es_la_de_la_demo():
    """The README's table of the demo's commands has one row for each command the stand-in's
    «ayuda» lists, with the same arguments, and for each command the demo adds to act on the
    screen: a new command needs its row (and its line in AYUDA, or its case in demo_orden.sh)."""
    raiz = os.path.dirname(AQUI)
    with open(os.path.join(raiz, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    tabla = readme.split("| Command | What happens |\n|---|---|\n", 1)[1].split("\n\n", 1)[0]
    filas = [re.fullmatch(r"\| `(.+?)` \| .+ \|", fila) for fila in tabla.splitlines()]
    assert all(filas), tabla
    en_readme = sorted(f.group(1).replace("\\|", "|") for f in filas)

    # «ayuda»: "  ORDEN ARGUMENTOS  what it does"; the lines that go on are indented further
    propias = [re.split(r"\s{2,}", linea.strip())[0]
               for linea in servicio.AYUDA.splitlines() if re.match(r"  \S", linea)]
    # every builtin is listed under one of its names (the others are aliases: help, quit, …)
    nombres = {p.split()[0] for p in propias}
    for funcion in set(servicio.ORDENES.values()):
        alias = [n for n, f in servicio.ORDENES.items() if f is funcion]
        assert nombres & set(alias), f"«ayuda» lists none of {alias}"

    # the demo's commands that act on the screen, each a case of demo_orden.sh
    with open(os.path.join(raiz, "scripts", "demo.sh"), encoding="utf-8") as f:
        extras = re.search(r"for orden in ([a-z ]+); do", f.read()).group(1).split()
    with open(os.path.join(raiz, "scripts", "demo_orden.sh"), encoding="utf-8") as f:
        casos = re.findall(r"^([a-z]+)\)$", f.read(), re.M)
    assert set(extras) <= set(casos), (extras, casos)

    assert en_readme == sorted(propias + extras)
