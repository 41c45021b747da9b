"use strict";
// Screen page of Vantel Fichaje: pairing, the linked loops against the clock-in
// service, the queue of waiting employees and the code display. One plain script,
// read top to bottom: constants, bridge and helpers, state records, service client,
// then one section per behaviour.

// ---------------------------------------------------------------- Constants

// The build puts the service origin in place of the token below.
const API = "__ORIGEN_SERVICIO__" + "/api/fichaje/pantalla";
const VERSION = "__VERSION_PANTALLA__"; // the build puts the program's version here
const PERIODO_MS = 30000; // one code window; full scale of the ring
const CIRC = 2 * Math.PI * 24; // circumference of the ring (radius 24)

const LIMITE_MS = 15000; // time limit of every call but the wait
const LIMITE_ESPERA_MS = 40000; // time limit of the wait
const PAUSA_LATIDO_MS = 60000;
const ESPERA_MIN_MS = 2000; // first back-off after a failed wait
const ESPERA_MAX_MS = 30000;
// Every pause after a failure is drawn between its value and DISPERSION times it, never sooner:
// an outage of the service fails every screen's wait at the same instant, and screens that all
// came back in the same second could take it down again.
const DISPERSION = 1.25;
const REINTENTAR_MAX_MS = 5 * 60000; // the longest Retry-After honoured
const CORTE_MIN_MS = 5000; // a wait held this long and then cut by a proxy is no outage
const RAPIDA_MS = 1000; // a wait answered sooner than this was not held
const RAPIDAS_MAX = 3; // answers in a row, not held and with nothing new, before the waits are paced
const PAUSA_RAPIDAS_MS = 2000; // the pace of waits the service does not hold
const MARGEN_RENOVAR_MS = 300;
const REINTENTO_CODIGO_MS = 3000;
const PASO_DESCARTE_MS = 400; // after a request refused its code, the next is asked no sooner
const GRACIA_PIN_MS = 700; // a PIN whose time is up leaves the screen this long after, unless renewed
// The held list and the wait's query, bounded far above any shop. Past SOLICITUDES_MAX requests
// the rest are left out; past TENGO_MAX characters (or once a front end refused the line with
// 414) the wait goes out without the list and its answer is the whole list.
const SOLICITUDES_MAX = 200;
const TENGO_MAX = 2048;
const CAMBIO_MIN_MS = 1000; // shortest life of a code, before the margin
const CAMBIO_MAX_MS = 10 * PERIODO_MS; // longest wait for the next code
const CELEBRACION_MS = 1900;
const PRUEBA_MS = 10000;
const CIERRE_MS = 180;
const DESARME_MS = 4000;
const URGENTE_MS = 5000;

// The queue's modes, `est.modo`; only `ponerModo` changes it.
const MODO = Object.freeze({
  libre: "libre", // no request is served
  prueba: "prueba", // the test window runs
  pidiendo: "pidiendo", // a request is current and her first code is on its way, or retried
  codigo: "codigo", // her code is held and renewed while she types it
  hecho: "hecho", // the hold after a clock-in
});

const COLOR_DEFECTO = "#5c4fe6";
const PRUEBA_ID = "demo"; // id of the test window's request
const CLAVE_INFO = "vantel-pantalla";
const SIN_CONEXION = "No hay conexión con Vantel. Revisa internet";
const SIN_CONEXION_PILDORA = "Sin conexión. Reintentando…";
const CODIGO_EN_CAMINO = "Código nuevo en camino…";

// Why the screen is not connected: the cause a failed call carries (the host names it for a
// network failure; a refusal is the service's), and the one line shown under "Sin conexión".
const CAUSAS = Object.freeze({
  reloj: "La fecha o la hora de este ordenador no son correctas: revisa su fecha y hora.",
  certificado: "La conexión segura con Vantel no es válida: la red del local puede estar interceptándola.",
  nombre: "No se encuentra la dirección de Vantel: revisa internet en este ordenador.",
  proxy_clave: "El proxy de la red pide usuario y contraseña.",
  proxy_caido: "No se puede llegar al proxy de la red.",
  cortada: "Revisa que este ordenador tenga internet.",
  red: "Revisa que este ordenador tenga internet.",
  servicio: "Vantel no responde ahora mismo.",
});
const MSG_FORMATO = "El código tiene 4 letras y 4 números, por ejemplo ABCD-1234";
const MSG_SIN_TOKEN = "Vantel no ha terminado el enlace. Prueba otra vez";
const MSG_NO_GUARDADO = "Este ordenador no ha podido guardar el enlace. Pide un código nuevo en Vantel Pro";
// The host's refusal when the data folder cannot be written: its mark, then the folder's path. A
// new code cannot help there until someone lets the folder be written.
const NO_ESCRIBIBLE = "carpeta-no-escribible:";
const RUTA_MAX = 200; // characters of the folder's path shown
function msgNoEscribible(ruta) {
  const r = ruta.length > RUTA_MAX ? "…" + ruta.slice(-RUTA_MAX) : ruta;
  return "No se puede escribir en la carpeta de este ordenador (" + r + "): el enlace no se ha guardado. Avisa a quien lo administra";
}
const CODIGO_VALIDO = /^[A-Z]{4}-[0-9]{4}$/;

// Texts and values from the service, bounded where its answers are read, before
// anything lays them out or times anything by them.
const NOMBRE_MAX = 80; // characters of a name: longer than any real one, and still fits the display
const MENSAJE_MAX = 300; // characters of a refusal's message
const MARCAS_MAX = 4; // combining marks kept after one character (stacked accents need two or three)
const PIN_MAX = 12; // characters of a PIN; a number PIN is a whole number below 10^12
const TOKEN_MAX = 4096; // characters of a bearer token
const TOKEN_CONTROL = /[\x00-\x08\x0A-\x1F\x7F]/; // what no header value may carry (a tab may)

// ---------------------------------------------------------------- Host bridge

// The host injects `window.puente` before this script runs. Without it the page
// still starts (main role) and every command fails.
const PUENTE = window.puente || null;

// Calls one operation of the bridge; always a promise, also when the bridge is
// missing or throws.
function llamarPuente(operacion, ...args) {
  if (!PUENTE || typeof PUENTE[operacion] !== "function") {
    return Promise.reject("Sin puente con el programa");
  }
  try {
    return Promise.resolve(PUENTE[operacion](...args));
  } catch (e) {
    return Promise.reject(e);
  }
}

function invocar(nombre, args) {
  return llamarPuente("invocar", nombre, args || {});
}

function emitir(evento, payload) {
  return llamarPuente("emitir", evento, payload);
}

function escuchar(evento, handler) {
  return llamarPuente("escuchar", evento, handler);
}

// One line in the program's log, at a change of state only: never per frame or
// per wait. Requests by id only; never the token, a pairing code, a PIN or a
// name, nor any text of the service, which may carry them.
function registrar(texto) {
  llamarPuente("registrar", "nota", String(texto)).catch(() => {});
}

// Chosen once: the host's HTTP request when the bridge has one, else fetch.
const pedirHttp =
  PUENTE && typeof PUENTE.pedir === "function"
    ? (url, init) => PUENTE.pedir(url, init)
    : (url, init) => window.fetch(url, init);

const ES_POPUP = (() => {
  try {
    return PUENTE !== null && PUENTE.etiqueta === "popup";
  } catch (_) {
    return false;
  }
})();

// ---------------------------------------------------------------- Helpers

function $(selector) {
  return document.querySelector(selector);
}

function dormir(ms) {
  return new Promise((resolver) => setTimeout(resolver, ms));
}

// Monotonic milliseconds: every time the page keeps (a code's life, the hold, how long a wait
// was held) is counted on it, so a wall clock set forward or back changes none of them.
function ahoraMono() {
  return window.performance.now();
}

// `ms` spread at random up to DISPERSION times it, never less.
function espaciar(ms) {
  const r = Number(Math.random());
  const f = Number.isFinite(r) && r > 0 && r < 1 ? r : 0;
  return Math.round(ms * (1 + (DISPERSION - 1) * f));
}

// The pause before the next wait after `fallos` failed ones in a row (0 for the first),
// spread; a Retry-After the service gave (`reintentarMs`, ms) is honoured, spread the same.
function pausaTrasFallo(fallos, reintentarMs) {
  const base = Math.min(ESPERA_MAX_MS, ESPERA_MIN_MS * 2 ** Math.min(fallos, 16));
  return espaciar(Math.max(base, reintentarMs || 0));
}

// Pauses the caller's loop for `ms`, or until the network comes back (`despertar`).
const dormidos = new Set();

function dormirHastaRed(ms) {
  return new Promise((resolver) => {
    const fin = () => {
      clearTimeout(id);
      dormidos.delete(fin);
      resolver();
    };
    const id = setTimeout(fin, ms);
    dormidos.add(fin);
  });
}

function despertar() {
  for (const fin of Array.from(dormidos)) fin();
}

const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

function esc(v) {
  if (v === null || v === undefined) return "";
  return String(v).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// Directional embeddings, overrides and isolates (U+202A–U+202E, U+2066–U+2069): a name from
// the service has no use for them, and one left open would reorder the text after it.
const DIRECCIONALES = /[\u202A-\u202E\u2066-\u2069]/g;

// A name without directional controls, for a line of plain text.
function nombreLimpio(nombre) {
  return String(nombre).replace(DIRECCIONALES, "");
}

// A name from the service as markup: escaped, without directional controls, in a bidirectional
// isolate of its own, so that no name can reorder the text around it.
function nombreHtml(nombre) {
  return `<bdi>${esc(nombreLimpio(nombre))}</bdi>`;
}

function colorValido(c) {
  return typeof c === "string" && /^#[0-9a-fA-F]{6}$/.test(c) ? c : COLOR_DEFECTO;
}

// Characters that show nothing by themselves: format controls (zero-width
// spaces and joiners, direction marks and overrides) and combining marks.
const INVISIBLE = /[\p{Cf}\p{M}]/u;

function letrasVisibles(palabra) {
  return Array.from(palabra).filter((c) => !INVISIBLE.test(c));
}

function iniciales(nombre) {
  const texto = nombre === null || nombre === undefined || nombre === "" ? "?" : String(nombre);
  return texto
    .trim()
    .split(/\s+/)
    .map((palabra) => letrasVisibles(palabra)[0])
    .filter((letra) => letra !== undefined)
    .slice(0, 2)
    .join("")
    .toUpperCase();
}

function esObjeto(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

// A name from outside: text with at least one visible character, else "".
// One pattern over the whole text: it runs for every request of every answer.
const VISIBLE = /[^\p{Cf}\p{M}\s]/u;

function nombreValido(v) {
  return typeof v === "string" && VISIBLE.test(v) ? v : "";
}

// The `name` of one of the screen-info objects, or "".
function nombreDe(objeto) {
  return esObjeto(objeto) ? nombreValido(objeto.name) : "";
}

// Text from outside cut to what the display can show: runs of combining marks
// held to MARCAS_MAX (WebKit spends seconds to minutes laying out a run of tens
// of thousands), then at most `max` characters, the last one "…" when it was cut.
// Only a bounded head of the text is ever looked at. Anything but text gives "".
const MARCAS_DE_MAS = new RegExp(`(\\p{M}{${MARCAS_MAX}})\\p{M}+`, "gu");

function acotarTexto(v, max) {
  if (typeof v !== "string") return "";
  let texto = v;
  let cortado = false;
  // No more characters than `max` shown ones can take, with their kept marks.
  const cabeza = max * (MARCAS_MAX + 1) * 2;
  if (texto.length > cabeza) {
    const fin = /[\uD800-\uDBFF]/.test(texto[cabeza - 1]) ? cabeza - 1 : cabeza;
    texto = texto.slice(0, fin);
    cortado = true;
  }
  texto = texto.replace(MARCAS_DE_MAS, "$1");
  if (!cortado && texto.length <= max) return texto;
  const letras = Array.from(texto);
  if (!cortado && letras.length <= max) return texto;
  return letras.slice(0, max - 1).join("") + "…";
}

// A name as an answer brings it: bounded, and "" when it shows nothing.
function nombreLeido(v) {
  return nombreValido(acotarTexto(v, NOMBRE_MAX));
}

// ---------------------------------------------------------------- State records

const app = document.getElementById("app");

// The page state record at its start.
function estadoInicial() {
  return {
    token: null, // the bearer token; paired while it is set
    info: null, // the organisation, shop and screen names as the service last gave them
    activo: true, // the owner has switched codes from this computer on
    conectado: null, // connection state: null not yet known, true connected, false failing
    causa: null, // why it is failing (a key of CAUSAS) while `conectado` is false
    falloCodigo: null, // the cause of the current request's last code call when it failed, else null
    modo: MODO.libre, // the queue's mode (MODO), changed only by ponerModo
    get demo() {
      return this.modo === MODO.prueba; // the test window runs
    },
    solicitudes: [], // the held list: the requests the service last listed, in its order
    actual: null, // the current request, or the test request while the test window runs
    codigo: null, // the current request's last code answer, plus `recibido`, its arrival (ahoraMono)
    descartadas: new Set(), // ids closed here or refused a code: not served while listed
    celebradas: new Set(), // ids whose clock-in has been celebrated, for the page's life
    celebrandoHasta: 0, // end of the hold after a clock-in (ahoraMono)
    popup: false, // code mode: the main window shows the code display
    gen: 0, // the generation of the linked loops
    confirmar: false, // the unlink button was pressed once and waits for the second press
    desenlazando: false, // an unlinking is under way
    error: "", // the message on the pairing view's error line
    animar: true, // the next paint of a main view plays the entrance
  };
}

// The code display record when nothing is on screen.
function popVacio() {
  return {
    datos: null, // the code display data on screen; null while nothing counts down
    solicitudId: null, // the request whose display is built; null: nothing to close
    ventana: null, // the code window number whose digits are on screen
    pin: null, // the PIN whose digits are on screen
    hecho: false, // the confirmation "¡Fichaje hecho!" is on screen
    tarde: false, // the code's time is up and the next has not come: no PIN on screen
    tardeHtml: null, // what the zone shows meanwhile
  };
}

const est = Object.assign(estadoInicial(), { info: leerInfo() });
const pop = popVacio();

// Puts the named fields of `est` back to their start values.
function reponer(...campos) {
  const inicial = estadoInicial();
  for (const campo of campos) est[campo] = inicial[campo];
}

// The moves between the queue's modes. Staying in a mode is always allowed.
const MOVIMIENTOS = Object.freeze({
  libre: [MODO.prueba, MODO.pidiendo],
  prueba: [MODO.libre, MODO.pidiendo],
  pidiendo: [MODO.libre, MODO.codigo, MODO.hecho],
  codigo: [MODO.libre, MODO.pidiendo, MODO.hecho],
  hecho: [MODO.libre, MODO.pidiendo, MODO.prueba],
});

// The one writer of `est.modo`. A move the table does not know is a fault of the page: it is
// logged, and made all the same (the caller has already acted on it; a refused move would leave
// the mode saying something else than the current request and its code). Then what the new mode
// does not own is put back: no request nor code while free or holding, no queue timer while free,
// the test window's timer only while testing, a code call's failure only while serving.
function ponerModo(modo) {
  if (!Object.prototype.hasOwnProperty.call(MOVIMIENTOS, modo)) {
    avisar("modo", new RangeError("modo desconocido"));
    modo = MODO.libre;
  }
  const antes = est.modo;
  if (antes !== modo && !MOVIMIENTOS[antes].includes(modo)) {
    avisar("modo", new RangeError("paso de " + antes + " a " + modo));
  }
  est.modo = modo;
  if (modo === MODO.libre || modo === MODO.hecho) {
    est.actual = null;
    est.codigo = null;
  }
  if (modo === MODO.libre) quitarTimer("timer");
  if (modo !== MODO.prueba) quitarTimer("timerDemo");
  if (modo !== MODO.codigo && modo !== MODO.pidiendo) est.falloCodigo = null;
}

// The page's timers, one slot each. `ponerTimer` clears what the slot holds before it sets it
// anew; a slot is empty again once its timer has fired.
const timers = {
  timer: null, // the queue's one slot: the code's renewal, its retry, or the end of the hold
  timerDemo: null, // the test window's end
  cuenta: null, // the countdown's next step
  desarme: null, // the unlink button's return to one press
  pulso: null, // the status dot's next step
};

function ponerTimer(nombre, ms, fn) {
  quitarTimer(nombre);
  timers[nombre] = setTimeout(() => {
    timers[nombre] = null;
    fn();
  }, ms);
}

function quitarTimer(nombre) {
  clearTimeout(timers[nombre]);
  timers[nombre] = null;
}

function quitarTimers() {
  for (const nombre of Object.keys(timers)) quitarTimer(nombre);
}

// ---------------------------------------------------------------- Service client

let ultimoFallo = ""; // the page fault last logged

// A failed call: the service refused it (`status`) or it never got through (`causa`, a key of
// CAUSAS: what the host found wrong with the network).
class FalloServicio extends Error {
  constructor(message, status) {
    super(message);
    if (status !== undefined) this.status = status;
  }
}

// What the host last said of this computer's network: true, false, or null before it said.
let redDisponible = null;

// The cause a failed call is shown with. While the host says there is no network, a call that
// got no answer failed for that (its name did not resolve, its connection was refused).
function causaDe(e) {
  if (e && typeof e.status === "number") return "servicio";
  if (redDisponible === false) return "red";
  const c = e && e.causa;
  return typeof c === "string" && Object.prototype.hasOwnProperty.call(CAUSAS, c) ? c : "red";
}

// A response header by its lower-case name, as text, or "": the host gives a plain map, fetch a
// Headers object.
function cabeceraDe(respuesta, nombre) {
  try {
    const h = respuesta && respuesta.headers;
    if (!h) return "";
    const v = typeof h.get === "function" ? h.get(nombre) : h[nombre];
    return typeof v === "string" ? v : "";
  } catch (_) {
    return "";
  }
}

// A Retry-After (seconds, or an HTTP date) as milliseconds from now, at most REINTENTAR_MAX_MS;
// 0 when there is none or it cannot be read.
function reintentarDe(texto) {
  if (typeof texto !== "string" || texto.length > 64) return 0;
  const t = texto.trim();
  let ms = NaN;
  if (/^[0-9]+$/.test(t)) ms = Number(t) * 1000;
  else if (/^[A-Za-z]{3}, /.test(t)) ms = Date.parse(t) - Date.now();
  return Number.isFinite(ms) && ms > 0 ? Math.min(REINTENTAR_MAX_MS, ms) : 0;
}

function fallo(message, status) {
  return new FalloServicio(message, status);
}

// Anything else that went wrong inside a loop or a handler: a fault of the
// page or of an answer it did not foresee. The caller carries on.
function avisar(donde, e) {
  if (e instanceof FalloServicio) return;
  // The kind of error only: its message may quote what it choked on. Logged
  // once until a different fault comes, so a loop that keeps failing does not
  // fill the log.
  const linea = "fallo de la página en " + donde + " (" + (e && e.name ? String(e.name) : typeof e) + ")";
  if (linea !== ultimoFallo) registrar(linea);
  ultimoFallo = linea;
  try {
    console.error("pantalla: " + donde + ":", e);
  } catch (_) {
    // no console: nothing else to do
  }
}

// One call to the clock-in service. The time limit covers the wait for the
// response head only; a body that follows slowly is read to its end (the host
// gives up on a body that stops moving). A body that cannot be read counts as
// a lost connection. With `soloObjeto`, a success whose body is not a JSON
// object counts as a lost connection too. With `repetible`, the call does no
// harm when it arrives twice: the host may send it on a connection it keeps
// open (a POST otherwise opens a new one every time). With `corte` (an abort signal), the call
// is dropped when it fires, as a lost network.
//
// A network failure carries `causa` (a key of CAUSAS; the host's, or "red"), and `limite` when
// the page's own time limit ended it. A refusal carries `status`, and `reintentarMs` when a 503
// or 429 said when to come back (Retry-After).
async function api(ruta, opciones) {
  const { method = "GET", body, timeout = LIMITE_MS, soloObjeto = false, repetible = false, corte } =
    opciones || {};
  const control = new AbortController();
  let vencida = false;
  let cortada = false;
  const limite = setTimeout(() => {
    vencida = true;
    control.abort();
  }, timeout);
  const alCorte = () => {
    cortada = true;
    control.abort();
  };
  if (corte) {
    if (corte.aborted) alCorte();
    else corte.addEventListener("abort", alCorte);
  }

  const headers = { "X-Vantel-Pantalla": VERSION };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (est.token) headers.Authorization = "Bearer " + est.token;
  const peticion = { method, headers, signal: control.signal };
  if (body !== undefined) peticion.body = JSON.stringify(body);
  if (repetible) peticion.repetible = true;

  let respuesta;
  try {
    respuesta = await pedirHttp(API + ruta, peticion);
  } catch (e) {
    const f = fallo(SIN_CONEXION);
    f.causa = cortada ? "red" : causaDe({ causa: e && e.causa });
    if (vencida && !cortada) f.limite = true;
    throw f;
  } finally {
    clearTimeout(limite);
    if (corte) corte.removeEventListener("abort", alCorte);
  }

  let cuerpo;
  try {
    cuerpo = String(await respuesta.text());
  } catch (_) {
    // the head came, so neither the time limit nor the network's loss ended the call
    const f = fallo(SIN_CONEXION);
    f.causa = "cortada";
    throw f;
  }
  let datos = null;
  try {
    const leido = JSON.parse(cuerpo);
    if (esObjeto(leido)) datos = leido;
  } catch (_) {
    datos = null;
  }

  if (!respuesta.ok) {
    const error = datos && typeof datos.error === "string" ? datos.error : "";
    const mensaje = acotarTexto(error, MENSAJE_MAX);
    const f = fallo(mensaje !== "" ? mensaje : "Error " + respuesta.status, respuesta.status);
    if (respuesta.status === 503 || respuesta.status === 429) {
      const ms = reintentarDe(cabeceraDe(respuesta, "retry-after"));
      if (ms > 0) f.reintentarMs = ms;
    }
    throw f;
  }
  if (datos === null && soloObjeto) {
    registrar("respuesta de " + ruta.split("?")[0] + " descartada: no es un objeto JSON");
    throw fallo(SIN_CONEXION);
  }
  return datos || {};
}

// ---------------------------------------------------------------- Pairing

function vistaEnlace() {
  if ($("#form-enlace")) {
    $("#error").textContent = est.error;
    return;
  }
  app.innerHTML = `<section class="principal${est.animar ? " aparece" : ""}">
  ${cabecera()}
  <div class="tarjeta enlace">
    <p class="etiqueta">Primer paso</p>
    <h2>Enlaza este ordenador</h2>
    <p class="sub">Escribe el código que te da la dueña en Vantel Pro.</p>
    <form id="form-enlace" autocomplete="off">
      <input id="codigo" class="entrada-codigo" type="text" maxlength="9" placeholder="ABCD-1234" spellcheck="false" autocomplete="off" aria-label="Código de enlace">
      <p id="error" class="error" role="alert">${esc(est.error)}</p>
      <button id="enlazar" class="boton" type="submit">Enlazar</button>
    </form>
  </div>
  <ol class="pasos">
    <li>En Vantel Pro, entra en Fichaje › Ordenadores del local › Añadir.</li>
    <li>Elige el local donde está este ordenador.</li>
    <li>Escribe aquí el código. Caduca a los 15 minutos.</li>
  </ol>
</section>`;

  const campo = $("#codigo");
  campo.focus();
  campo.addEventListener("input", () => {
    campo.value = formatearCodigo(campo.value);
    campo.classList.remove("mal");
  });
  $("#form-enlace").addEventListener("submit", enviarEnlace);
}

function formatearCodigo(v) {
  const limpio = String(v === null || v === undefined ? "" : v)
    .toUpperCase()
    .replace(/[^A-Z0-9]/g, "");
  const letras = (/^[A-Z]{0,4}/.exec(limpio) || [""])[0];
  const digitos =
    letras.length === 4
      ? limpio
          .slice(4)
          .replace(/[^0-9]/g, "")
          .slice(0, 4)
      : "";
  return digitos ? letras + "-" + digitos : letras;
}

function marcarMal(mensaje) {
  est.error = mensaje;
  const linea = $("#error");
  if (linea) linea.textContent = mensaje;
  const campo = $("#codigo");
  if (campo) {
    campo.classList.remove("mal");
    void campo.offsetWidth; // lay out again so the shake restarts
    campo.classList.add("mal");
  }
}

async function enviarEnlace(ev) {
  ev.preventDefault();
  const campo = $("#codigo");
  const boton = $("#enlazar");
  const valor = campo.value;
  if (!CODIGO_VALIDO.test(valor)) {
    marcarMal(MSG_FORMATO);
    return;
  }
  boton.disabled = true;
  boton.textContent = "Enlazando…";

  let r;
  try {
    r = await api("/enlazar", { method: "POST", body: { codigo_enlace: valor } });
  } catch (e) {
    registrar("enlace fallido: " + (e && e.status ? "el servicio respondió " + e.status : "sin conexión"));
    volverAEnlazar(boton, e && e.message ? String(e.message) : SIN_CONEXION);
    return;
  }
  const token = tokenDe(r);
  if (!token) {
    registrar("enlace fallido: " + (r.token === undefined ? "respuesta sin token" : "el token no es válido"));
    volverAEnlazar(boton, MSG_SIN_TOKEN);
    return;
  }
  try {
    await invocar("guardar_token", { token });
  } catch (e) {
    // The service has spent the pairing code by now: only a new one will do, once the folder
    // can be written.
    const texto = typeof e === "string" ? e : e && typeof e.message === "string" ? e.message : "";
    const carpeta = texto.startsWith(NO_ESCRIBIBLE);
    registrar("enlace fallido: el programa no guardó el token" + (carpeta ? " (carpeta no escribible)" : ""));
    volverAEnlazar(boton, carpeta ? msgNoEscribible(texto.slice(NO_ESCRIBIBLE.length).trim()) : MSG_NO_GUARDADO);
    return;
  }

  est.token = token;
  registrar("enlazada");
  est.info = infoDe(r);
  est.error = "";
  est.animar = true;
  est.conectado = true;
  guardarInfo();
  pintar();
  arrancar();
}

// The pairing answer's token when it can travel in a header as it is: not blank, at
// most TOKEN_MAX characters, no line break or other control character. Inner spaces
// are part of a token. Anything else is no token.
function tokenDe(r) {
  const t = r.token;
  if (typeof t !== "string" || t.length > TOKEN_MAX || TOKEN_CONTROL.test(t)) return null;
  return t.trim() ? t : null;
}

function volverAEnlazar(boton, mensaje) {
  boton.disabled = false;
  boton.textContent = "Enlazar";
  marcarMal(mensaje);
}

// ---------------------------------------------------------------- Linked loops

function arrancar() {
  est.gen += 1;
  const g = est.gen;
  bucleEspera(g);
  latir(g);
}

// The screen info of a pairing or heartbeat answer, or of the stored one: the
// bounded name of each of the three objects; one without a name is left out.
function infoDe(r) {
  const info = {};
  for (const clave of ["org", "local", "pantalla"]) {
    const nombre = esObjeto(r[clave]) ? nombreLeido(r[clave].name) : "";
    if (nombre !== "") info[clave] = { name: nombre };
  }
  return info;
}

// Both loops below end only when their generation does: whatever goes wrong in
// a round, the service's failure or an error of the page, counts as a failed
// round.

async function latir(g) {
  while (est.gen === g) {
    let pausa = PAUSA_LATIDO_MS;
    try {
      // A beat whose answer is not an object tells nothing: it must not wipe the names.
      // A beat that arrives twice does no harm: it may go on a kept connection.
      const r = await api("/latido", { method: "POST", body: {}, soloObjeto: true, repetible: true });
      if (est.gen !== g) return;
      est.info = infoDe(r);
      guardarInfo();
      est.activo = r.codigo_pc_activo !== false;
      est.conectado = null; // repaint after every beat, even when already connected
      conexion(true);
    } catch (e) {
      if (est.gen !== g || !rondaFallida("latido", e)) return;
      if (e && e.reintentarMs) pausa = Math.max(pausa, e.reintentarMs);
    }
    await dormirHastaRed(pausa);
  }
}

// The wait in flight, dropped when the network goes (`alCambiarRed`).
let corteEspera = null;
// The longest `tengo` (encoded) a front end has let through; a 414 lowers it.
let tengoMax = TENGO_MAX;
let tengoDicho = false; // a wait without the list has been logged

// The wait's query: the held ids, or no list at all when it would be too long.
function consultaEspera() {
  const tengo = encodeURIComponent(est.solicitudes.map((s) => s.id).join(","));
  if (tengo.length <= tengoMax) {
    tengoDicho = false;
    return { ruta: "/espera?tengo=" + tengo, conLista: true, largo: tengo.length };
  }
  if (!tengoDicho) registrar("espera sin la lista: " + tengo.length + " caracteres, más de " + tengoMax);
  tengoDicho = true;
  return { ruta: "/espera", conLista: false, largo: tengo.length };
}

// What an answer says, to tell an answer with nothing new from the one before.
function huellaEspera(r) {
  return JSON.stringify([r.solicitudes.map((s) => s.id), r.fichadas.map((f) => f.id)]);
}

async function bucleEspera(g) {
  let fallos = 0;
  let conectada = false; // as last logged
  let baseAnterior = 0;
  let rapidas = 0; // answers in a row that were not held and brought nothing new
  let pausadas = false; // the waits are paced until one is held again
  let huella = null;
  let corteDicho = false; // a cut wait has been logged since the last failure
  while (est.gen === g) {
    if (pausadas) await dormirHastaRed(PAUSA_RAPIDAS_MS);
    if (est.gen !== g) return;
    let causa;
    const consulta = consultaEspera();
    const corte = new AbortController();
    corteEspera = corte;
    const desde = ahoraMono();
    try {
      const r = leerEspera(await api(consulta.ruta, { timeout: LIMITE_ESPERA_MS, soloObjeto: true, corte: corte.signal }));
      if (est.gen !== g) return;
      if (!conectada) registrar(fallos > 0 ? "conectada de nuevo tras " + fallos + " esperas fallidas" : "conectada");
      conectada = true;
      conexion(true);
      const nueva = huellaEspera(r);
      if (ahoraMono() - desde >= RAPIDA_MS) {
        rapidas = 0;
        pausadas = false;
      } else {
        rapidas = nueva === huella ? rapidas + 1 : 0;
        if (rapidas >= RAPIDAS_MAX && !pausadas) {
          pausadas = true;
          registrar("el servicio responde las esperas sin retenerlas: una cada " + PAUSA_RAPIDAS_MS + " ms");
        }
      }
      huella = nueva;
      recibir(r);
      fallos = 0;
      continue;
    } catch (e) {
      if (est.gen !== g) return;
      if (e && e.status === 414 && consulta.conLista && consulta.largo > 0) {
        // The front end's line limit, not an outage: the list stays out of the query from now on.
        tengoMax = Math.min(tengoMax, consulta.largo - 1);
        registrar("espera rechazada por larga (414): la lista deja la consulta por encima de " + tengoMax + " caracteres");
        continue;
      }
      if (esCorte(e, ahoraMono() - desde)) {
        // A proxy that ends long requests cut a wait it had held: the next one goes out at once,
        // and the heartbeat says whether the service is there.
        if (!corteDicho) registrar("espera cortada tras retenerla (" + (e.status || "conexión cerrada") + "): otra al momento");
        corteDicho = true;
        continue;
      }
      if (!rondaFallida("espera", e)) return;
      corteDicho = false;
      causa = e;
    } finally {
      if (corteEspera === corte) corteEspera = null;
    }
    rapidas = 0;
    pausadas = false;
    huella = null;
    // Logged when the connection is lost and each time the pause grows; not
    // again while it stays at its longest.
    const base = Math.min(ESPERA_MAX_MS, ESPERA_MIN_MS * 2 ** fallos);
    const pausa = pausaTrasFallo(fallos, causa && causa.reintentarMs);
    if (conectada || fallos === 0 || base !== baseAnterior) {
      const c = causaDe(causa);
      const porque = causa && causa.status ? "el servicio respondió " + causa.status : "sin conexión" + (c === "red" ? "" : ": " + c);
      registrar("desconectada (" + porque + "): nueva espera en " + pausa + " ms");
    }
    conectada = false;
    baseAnterior = base;
    await dormirHastaRed(pausa);
    fallos += 1;
  }
}

// A wait that a proxy or a load balancer in front of the service ended after holding it: 502,
// 504 or the connection closed, after CORTE_MIN_MS or more. Not the page's own time limit, nor
// the page dropping it.
function esCorte(e, duracion) {
  if (!e || duracion < CORTE_MIN_MS) return false;
  if (e.status === 502 || e.status === 504) return true;
  return e.status === undefined && e.causa === "cortada" && !e.limite;
}

// A wait answer checked at the edge: requests without a usable id and clock-ins
// that are not objects are left out, names and colours that are not text are
// dropped. A `solicitudes` that is there but is not a list makes the answer
// unusable: the held list is kept and the wait backs off.
function leerEspera(r) {
  if (r.solicitudes !== undefined && r.solicitudes !== null && !Array.isArray(r.solicitudes)) {
    registrar("respuesta de espera descartada: solicitudes no es una lista");
    throw fallo(SIN_CONEXION);
  }
  const listadas = r.solicitudes || [];
  // One pass over the head of the list: the held list keeps the first SOLICITUDES_MAX usable
  // requests, and the rest are not even looked at.
  const solicitudes = [];
  let vistas = 0;
  for (const s of listadas) {
    if (solicitudes.length >= SOLICITUDES_MAX) break;
    vistas += 1;
    const leida = leerSolicitud(s);
    if (leida !== null) solicitudes.push(leida);
  }
  const sobrantes = listadas.length - vistas;
  if (sobrantes > 0 && !colaLlenaDicha) {
    registrar("respuesta de espera: " + sobrantes + " solicitudes más allá de " + SOLICITUDES_MAX + " omitidas");
  }
  colaLlenaDicha = sobrantes > 0;
  const todas = Array.isArray(r.fichadas) ? r.fichadas : [];
  const fichadas = todas
    .filter((f) => esObjeto(f) && idValido(f.id))
    .map((f) => ({ id: f.id, name: nombreLeido(f.name) }));
  const omitidas = vistas - solicitudes.length + todas.length - fichadas.length;
  if (omitidas > 0) registrar("respuesta de espera: " + omitidas + " entradas sin id válido omitidas");
  return { solicitudes, fichadas };
}

let colaLlenaDicha = false; // the requests past SOLICITUDES_MAX have been logged

function idValido(id) {
  return (typeof id === "string" && id !== "") || (typeof id === "number" && Number.isFinite(id));
}

// The request itself (parsed for this answer alone, so changed in place), with
// only the usable members of its employee.
function leerSolicitud(s) {
  if (!esObjeto(s) || !idValido(s.id)) return null;
  const e = esObjeto(s.empleada) ? s.empleada : {};
  const empleada = {};
  const nombre = nombreLeido(e.name);
  if (nombre !== "") empleada.name = nombre;
  if (typeof e.color_hex === "string") empleada.color_hex = e.color_hex;
  s.empleada = empleada;
  return s;
}

// A failed round of a loop of the current generation. A 401 unlinks the screen
// and ends the loop (false); anything else shows it disconnected and the loop
// goes on (true).
function rondaFallida(donde, e) {
  if (e && e.status === 401) {
    desenlazar(e.message);
    return false;
  }
  avisar(donde, e);
  try {
    conexion(false, causaDe(e));
  } catch (e2) {
    avisar("conexion", e2);
  }
  return true;
}

// The connection state, and why it fails (a key of CAUSAS) when `ok` is false.
function conexion(ok, causa = "red") {
  const porque = ok ? null : causa;
  if (est.conectado !== ok || est.causa !== porque) {
    est.conectado = ok;
    est.causa = porque;
    pintar();
    pintarTarde();
  }
}

// The host says whether this computer has a network ("red:estado", {disponible}). Gone: the
// held wait is dropped at once and the screen says so. Back: every pause of the loops and the
// code's retry end now, so the screen is back as soon as the service answers.
function alCambiarRed(ev) {
  try {
    const datos = esObjeto(ev) && esObjeto(ev.payload) ? ev.payload : null;
    const disponible = datos ? datos.disponible : undefined;
    if (typeof disponible !== "boolean") {
      avisar("red", new TypeError("aviso de red sin disponible"));
      return;
    }
    registrar(disponible ? "red disponible" : "red no disponible");
    redDisponible = disponible;
    if (!est.token) return;
    if (!disponible) {
      if (corteEspera) corteEspera.abort();
      conexion(false, "red");
      return;
    }
    despertar();
    if (timers.timer !== null && reintentoCodigo) pedirCodigo();
  } catch (e) {
    avisar("red", e);
  }
}

// One unlinking at a time. Each step after a pause first checks that nothing
// has started anew meanwhile (a later generation), so no late step of this
// unlinking can touch a token stored after it began.
async function desenlazar(motivo = "") {
  if (est.desenlazando) return;
  est.desenlazando = true;
  let hecho = false;
  try {
    hecho = await desenlazarUnaVez(motivo);
  } catch (e) {
    avisar("desenlazar", e);
  } finally {
    est.desenlazando = false;
  }
  if (hecho && motivo) {
    try {
      await invocar("mostrar_principal", {});
    } catch (_) {
      // the reason is on the page when the window is next shown
    }
  }
}

async function desenlazarUnaVez(motivo) {
  est.gen += 1;
  const g = est.gen;
  est.confirmar = false;
  if (!motivo && est.token) {
    pintar(); // the linked view shows that the unlinking is under way
    try {
      await api("/desenlazar", { method: "POST", body: {} });
    } catch (_) {
      // unlinked on this side whatever the service says
    }
    if (est.gen !== g) return false;
  }
  // The link's state starts again; the dismissed and celebrated ids, the hold and code mode
  // are the page's, not the link's.
  reponer("token", "info", "solicitudes", "actual", "codigo");
  guardarInfo();
  ponerModo(MODO.libre);
  quitarTimers();
  try {
    await invocar("guardar_token", { token: null });
  } catch (_) {
    // nothing to do: the token is forgotten here anyway
  }
  if (est.gen !== g) return false;
  await ocultarPopup();
  if (est.gen !== g) return false;
  est.error = motivo;
  reponer("animar", "conectado", "causa", "confirmar", "activo");
  pintar();
  // The service's reason is on screen; it is its own text, so not logged.
  registrar(motivo ? "desenlazada por el servicio (401)" : "desenlazada a mano");
  return true;
}

function leerInfo() {
  try {
    const texto = window.localStorage.getItem(CLAVE_INFO);
    const info = texto === null ? null : JSON.parse(texto);
    return esObjeto(info) ? infoDe(info) : null;
  } catch (_) {
    return null;
  }
}

function guardarInfo() {
  try {
    if (est.info) window.localStorage.setItem(CLAVE_INFO, JSON.stringify(est.info));
    else window.localStorage.removeItem(CLAVE_INFO);
  } catch (_) {
    // storage unavailable: the names come back with the next heartbeat
  }
}

// ---------------------------------------------------------------- Queue

function visible(s) {
  return !est.descartadas.has(s.id);
}

// Nothing below goes over the whole list more than once per answer: a long
// queue lists thousands, and the next wait must go out soon.
function recibir(r) {
  est.solicitudes = Array.isArray(r.solicitudes) ? r.solicitudes : [];
  if (est.descartadas.size > 0) {
    const listadas = new Set(est.solicitudes.map((s) => s.id));
    for (const id of est.descartadas) {
      if (!listadas.has(id)) est.descartadas.delete(id);
    }
  }

  let hecha = null;
  if (est.actual) {
    const fichadas = Array.isArray(r.fichadas) ? r.fichadas : [];
    const id = est.actual.id;
    hecha = fichadas.find((f) => f && f.id === id && !est.celebradas.has(f.id)) || null;
  }

  pintar();

  if (hecha) {
    registrar("solicitud " + hecha.id + " fichada");
    est.celebradas.add(hecha.id);
    quitarTimer("timer");
    est.actual = null;
    est.codigo = null;
    est.celebrandoHasta = ahoraMono() + CELEBRACION_MS;
    if (!est.demo) ponerModo(MODO.hecho); // a test window runs to its own end
    if (est.popup) celebrar({ name: hecha.name });
  }
  elegirActual();
}

function elegirActual() {
  const ahora = ahoraMono();
  if (ahora < est.celebrandoHasta) {
    ponerTimerCola(est.celebrandoHasta - ahora, elegirActual);
    return;
  }

  const primera = est.solicitudes.find(visible);
  if (primera !== undefined && est.demo) {
    ponerModo(MODO.libre);
    est.actual = null;
    quitarTimer("timerDemo");
  }
  if (primera === undefined) {
    if (est.demo) return;
    ponerModo(MODO.libre);
    est.actual = null;
    est.codigo = null;
    quitarTimer("timer");
    ocultarPopup();
    return;
  }

  const id = est.actual ? est.actual.id : undefined;
  const misma = est.actual ? est.solicitudes.find((s) => s.id === id && visible(s)) : undefined;
  if (misma) {
    est.actual = misma;
    enviarAlPopup();
    return;
  }
  ponerModo(MODO.pidiendo);
  est.actual = primera;
  est.codigo = null;
  est.falloCodigo = null;
  pedirCodigo();
}

// The queue's timer slot; `reintento` marks a code call's retry, which a network coming back
// cuts short.
let reintentoCodigo = false;

function ponerTimerCola(ms, fn, reintento = false) {
  reintentoCodigo = reintento;
  ponerTimer("timer", ms, () => {
    reintentoCodigo = false;
    fn();
  });
}

// No code call for another request before this time (ahoraMono): requests that turn out gone
// are dropped one by one, never at full speed.
let siguienteCodigo = 0;

// Milliseconds until the service replaces the code it just gave, held between
// CAMBIO_MIN_MS and CAMBIO_MAX_MS. A code that is already over (0, negative, a
// breath above 0) would be asked again every few hundred milliseconds, each
// answer raising and focusing the window; a timer set beyond its reach (about
// 24.8 days) fires at once, so such an answer would spin the renewal and the
// countdown, and a code left up for days helps nobody.
function msHastaCambio(r) {
  const cambia = r.cambia_en_ms === null || r.cambia_en_ms === undefined ? NaN : Number(r.cambia_en_ms);
  if (Number.isFinite(cambia)) return entreLimites(cambia);
  const caduca = r.caduca_en_s === null || r.caduca_en_s === undefined ? NaN : Number(r.caduca_en_s);
  if (Number.isFinite(caduca)) return entreLimites(caduca * 1000);
  // No timing at all: wait one code period rather than asking again at once.
  return PERIODO_MS;
}

function entreLimites(ms) {
  return Math.min(CAMBIO_MAX_MS, Math.max(CAMBIO_MIN_MS, ms));
}

async function pedirCodigo() {
  const s = est.actual;
  if (!s || est.demo) return;
  quitarTimer("timer");
  reintentoCodigo = false;
  const falta = siguienteCodigo - ahoraMono();
  if (falta > 0) {
    ponerTimerCola(falta, pedirCodigo);
    return;
  }
  // Answers are used only for the same request and the same link: anything that
  // comes back after an unlinking (even a 401) is dropped.
  const g = est.gen;
  const sigue = () => est.gen === g && est.actual !== null && est.actual.id === s.id;

  try {
    const r = await api("/codigo?solicitud=" + encodeURIComponent(s.id));
    if (!sigue()) return;
    // A code without a PIN the display can show is no code: it is not shown,
    // and asked again.
    if (!pinValido(r.pin)) {
      const porque = r.pin === undefined || r.pin === null ? "sin PIN" : "PIN que no se puede mostrar";
      registrar("código de la solicitud " + s.id + " descartado: " + porque);
      throw fallo(SIN_CONEXION);
    }

    registrar("solicitud " + s.id + (est.codigo ? " renovada" : " mostrada"));
    const codigo = Object.assign({}, r, { recibido: ahoraMono() });
    est.codigo = codigo;
    est.falloCodigo = null;
    ponerModo(MODO.codigo);
    await mostrarPopup();
    // Closed, completed or refreshed while the window command ran: the slot now
    // belongs to whoever changed the state.
    if (!sigue() || est.codigo !== codigo) return;
    ponerTimerCola(msHastaCambio(r) + MARGEN_RENOVAR_MS, pedirCodigo);
  } catch (e) {
    if (!sigue()) return;
    if (e && e.status === 401) {
      desenlazar(e.message);
    } else if (e && e.status === 404) {
      registrar("solicitud " + s.id + " descartada: el servicio no da código (404)");
      est.descartadas.add(s.id);
      est.actual = null;
      siguienteCodigo = ahoraMono() + PASO_DESCARTE_MS;
      elegirActual();
    } else {
      avisar("codigo", e);
      est.falloCodigo = causaDe(e);
      pintarTarde();
      // The test display has nothing to do with her: do not leave it up
      // while her code is retried.
      if (est.popup && pop.solicitudId === PRUEBA_ID) ocultarPopup();
      ponerTimerCola(espaciar(Math.max(REINTENTO_CODIGO_MS, (e && e.reintentarMs) || 0)), pedirCodigo, true);
    }
  }
}

// A PIN of at most PIN_MAX characters, not blank; or a whole number below
// 10^PIN_MAX (beyond it, its text turns into exponent notation).
function pinValido(pin) {
  if (typeof pin === "string") {
    return pin.length <= 2 * PIN_MAX && Array.from(pin).length <= PIN_MAX && pin.trim() !== "";
  }
  return Number.isInteger(pin) && pin >= 0 && pin < 10 ** PIN_MAX;
}

function datosCodigo() {
  if (!est.actual || !est.codigo) return null;
  return {
    solicitud: Object.assign({}, est.actual, { tipo: "pin" }),
    codigo: est.codigo,
    local: nombreDe(est.info && est.info.local),
    siguientes: lineaSiguientes(est.actual.id), // "" when nobody else with a name waits
  };
}

function enviarAlPopup() {
  const d = datosCodigo();
  if (d && est.popup) pintarPopup(d);
}

function probarPopup() {
  if (est.actual && !est.demo) return;
  const ahora = Date.now();
  ponerModo(MODO.prueba);
  est.actual = { id: PRUEBA_ID, tipo: "pin", empleada: { name: "Prueba", color_hex: COLOR_DEFECTO } };
  est.codigo = {
    pin: String(100000 + Math.floor(Math.random() * 900000)),
    ventana: Math.floor(ahora / PERIODO_MS),
    cambia_en_ms: PERIODO_MS - (ahora % PERIODO_MS),
    recibido: ahoraMono(),
  };
  mostrarPopup();
  ponerTimer("timerDemo", PRUEBA_MS, () => {
    if (!est.demo) return;
    ponerModo(MODO.libre);
    est.actual = null;
    ocultarPopup();
  });
}

// The close step, once the display has started fading out.
function pasoCierre(id) {
  if (id === PRUEBA_ID) {
    // A real request may have ended the test meanwhile: it is hers now.
    if (!est.demo) return;
    ponerModo(MODO.libre);
    est.actual = null;
    ocultarPopup();
    return;
  }
  registrar("solicitud " + id + " cerrada en la pantalla");
  est.descartadas.add(id);
  est.actual = null;
  elegirActual();
}

// ---------------------------------------------------------------- Views

function pintar() {
  if (est.popup) return;
  if (est.token) vistaEnlazada();
  else vistaEnlace();
  est.animar = false;
}

function cabecera() {
  return `<header class="marca">
    <div class="logo" aria-hidden="true"><svg viewBox="0 0 24 24"><circle cx="12" cy="12" r="8.5"/><polyline points="12,7.5 12,12 15,14"/></svg></div>
    <div><strong>Vantel Fichaje</strong><span>Pantalla del local</span></div>
  </header>`;
}

function pildora() {
  if (est.desenlazando) return { clase: "estado", texto: "Desenlazando…" };
  if (est.conectado === false) {
    return { clase: "estado off", texto: SIN_CONEXION_PILDORA, causa: CAUSAS[est.causa] || CAUSAS.red };
  }
  if (est.solicitudes.length > 0) return { clase: "estado espera", texto: "Mostrando código" };
  if (est.conectado === true) return { clase: "estado", texto: "Conectado a Vantel" };
  return { clase: "estado", texto: "Conectando…" };
}

function fraseEspera(n) {
  if (n === 0) {
    return "Cuando una empleada pida un código en Vantel Pro, aparecerá aquí en una ventana encima de todo.";
  }
  if (n === 1) return "Una empleada está esperando su código para fichar.";
  return n + " empleadas están esperando su código para fichar.";
}

function nota() {
  if (!est.activo) {
    return "La dueña aún no ha activado «Código del ordenador» en los ajustes de fichaje: nadie podrá pedir códigos.";
  }
  const ua = String(navigator.userAgent || "");
  let lugar = "junto al reloj de Windows";
  if (/mac/i.test(ua)) lugar = "en la barra de menús, arriba a la derecha,";
  else if (/linux/i.test(ua)) lugar = "en la bandeja del sistema";
  return "Deja el programa abierto: se queda " + lugar + " y arranca solo al encender el ordenador.";
}

function vistaEnlazada() {
  const info = est.info || {};
  const local = nombreDe(info.local);
  const org = nombreDe(info.org);
  const pantalla = nombreDe(info.pantalla);
  const n = est.solicitudes.length;
  const estado = pildora();
  const quieto = est.desenlazando ? " disabled" : "";

  app.innerHTML = `<section class="principal${est.animar ? " aparece" : ""}">
  ${cabecera()}
  <div class="tarjeta">
    <p class="etiqueta">Ordenador del local</p>
    <h2>${local ? nombreHtml(local) : "Local"}</h2>
    <p class="sub">${org ? nombreHtml(org) : ""}${pantalla ? " · " + nombreHtml(pantalla) : ""}</p>
    <div class="${estado.clase}"><span class="estado-dot"><i></i></span>${estado.texto}</div>${
      estado.causa ? `\n    <p class="causa">${esc(estado.causa)}</p>` : ""
    }
  </div>
  <div class="tarjeta explicacion">
    <div class="cifra${n > 0 ? " activa" : ""}">${n}</div>
    <p>${fraseEspera(n)}</p>
  </div>
  <p class="nota${est.activo ? "" : " alerta"}">${esc(nota())}</p>
  <div class="acciones">
    <button id="probar" class="boton secundario" type="button"${quieto}>Probar la ventana</button>
    <button id="desenlazar" class="boton texto${est.confirmar ? " peligro" : ""}" type="button"${quieto}>${
      est.desenlazando ? "Desenlazando…" : est.confirmar ? "¿Seguro? Pulsa otra vez" : "Desenlazar"
    }</button>
  </div>
</section>`;

  $("#probar").addEventListener("click", probarPopup);
  $("#desenlazar").addEventListener("click", pulsarDesenlazar);
  // the new dot takes up the pulse where the old one was, in the same paint
  situarPulso();
}

function pulsarDesenlazar() {
  if (est.desenlazando) return;
  if (est.confirmar) {
    desenlazar();
    return;
  }
  est.confirmar = true;
  pintar();
  ponerTimer("desarme", DESARME_MS, () => {
    if (!est.confirmar) return;
    est.confirmar = false;
    if (est.token) pintar();
  });
}

// The status dot's pulse (`pulso`): a ring of the dot's colour that grows from the dot's 8px to
// 22px while it fades out, with the style's default easing, over the first 70% of every 2 s.
// Every paint of the view, however few its pixels, is a fixed round trip between WebKit's
// processes and the X server, so the page does not draw the ring itself: it tells the host where
// the dot is (its centre in CSS pixels of the view) and in which colour, and the host draws the
// ring over the view on the same 2 s cycle of the wall clock, in steps, only while its window is
// on screen. The page says so again only when that changes: the dot appears, moves or takes
// another colour, or no pulse should be seen (the page hidden, code mode, no pulsing dot on the
// page, reduced motion), which stops it. Its own ring (`.estado-dot > i`) stays clear meanwhile.
//
// Where the host cannot draw it (no bridge, an older program that refuses the command), the page
// draws the ring in steps, only while it can be seen: a step once it has changed visibly since
// the last (PULSO_CAMBIO of its growth and fade), at most about 15 a second (smooth to the eye for
// a ring this small); once it has faded under PULSO_MINIMO it is cleared and nothing runs until
// the next cycle. Nothing is scheduled while the page is hidden, in code mode, without a pulsing
// dot on the page, or when the system asks for reduced motion.
const PULSO_MS = 2000;
const PULSO_CRECE_MS = 0.7 * PULSO_MS; // growing and fading; then nothing until the next cycle
const PULSO_PASO_MS = Math.round(1000 / 15);
const PULSO_MINIMO = 0.05; // an opacity too faint to be seen
const PULSO_CAMBIO = 0.06; // a visible change: 0.4px of radius, 6 % of opacity
const PULSO_ESCALA = 8 / 22; // the ring's scale at the start: the dot itself

const MOVIMIENTO_REDUCIDO = (() => {
  try {
    return typeof window.matchMedia === "function" ? window.matchMedia("(prefers-reduced-motion: reduce)") : null;
  } catch (_) {
    return null;
  }
})();

function movimientoReducido() {
  return MOVIMIENTO_REDUCIDO !== null && MOVIMIENTO_REDUCIDO.matches === true;
}

// The style's `ease` (cubic-bezier(.25, .1, .25, 1)) at x in 0..1.
function suavizar(x) {
  const curva = (a, b, u) => 3 * a * u * (1 - u) * (1 - u) + 3 * b * u * u * (1 - u) + u * u * u;
  let bajo = 0;
  let alto = 1;
  for (let i = 0; i < 24; i += 1) {
    const u = (bajo + alto) / 2;
    if (curva(0.25, 0.25, u) < x) bajo = u;
    else alto = u;
  }
  return curva(0.1, 1, (bajo + alto) / 2);
}

// The moment of the cycle (ms) at which the ring has grown and faded `avance` (0..1) of the way.
function momentoPulso(avance) {
  let bajo = 0;
  let alto = PULSO_CRECE_MS;
  for (let i = 0; i < 16; i += 1) {
    const t = (bajo + alto) / 2;
    if (suavizar(t / PULSO_CRECE_MS) < avance) bajo = t;
    else alto = t;
  }
  return alto;
}

// The ring the page may pulse: the `i` of a dot that is not off, while someone can see it.
function anilloVisible() {
  if (document.hidden || est.popup || movimientoReducido()) return null;
  return $(".estado:not(.off) > .estado-dot > i");
}

// The host draws the ring until it refuses the command once.
let pulsoEnHost = PUENTE !== null;
// What the host was last told: the key of a dot (pulsoClave), or "" for no pulse, as the host
// has it for a new document (it stops the pulse whenever a document starts loading).
let pulsoDicho = "";

// A CSS colour as the style computes it ("rgb(r, g, b)", "rgba(…)" or "#rrggbb") as #rrggbb in
// lower case, or null.
function colorHex(css) {
  const texto = String(css || "").trim().toLowerCase();
  if (/^#[0-9a-f]{6}$/.test(texto)) return texto;
  const m = /^rgba?\(\s*(\d{1,3})\s*,\s*(\d{1,3})\s*,\s*(\d{1,3})\s*(?:,[^)]*)?\)$/.exec(texto);
  if (!m) return null;
  const partes = m.slice(1, 4).map(Number);
  if (partes.some((n) => n > 255)) return null;
  return "#" + partes.map((n) => n.toString(16).padStart(2, "0")).join("");
}

// Whether an animation still moves the element (its card's entrance): it is placed once that ends.
function enMovimiento(el) {
  if (typeof document.getAnimations !== "function") return false;
  return document.getAnimations().some((a) => {
    const objetivo = a.effect && a.effect.target;
    return a.playState === "running" && objetivo instanceof Node && objetivo.contains(el);
  });
}

// Where the host should draw the ring: {x, y, color, ancho, alto} (the dot's centre in CSS
// pixels of the view, to the hundredth, its colour, and the view's size in the same CSS pixels,
// from which the host takes the scale the page is drawn at: the desktop's text scale enlarges
// them), or null for no pulse.
function puntoPulso() {
  const anillo = anilloVisible();
  if (!anillo) return null;
  const punto = anillo.parentElement;
  if (enMovimiento(punto)) return null;
  const caja = punto.getBoundingClientRect();
  const x = Math.round((caja.left + caja.width / 2) * 100) / 100;
  const y = Math.round((caja.top + caja.height / 2) * 100) / 100;
  // a dot outside the view cannot be seen, nor its ring
  if (!(x >= 0 && y >= 0 && x <= window.innerWidth && y <= window.innerHeight)) return null;
  const color = colorHex(window.getComputedStyle(punto).color);
  return color ? { x, y, color, ancho: window.innerWidth, alto: window.innerHeight } : null;
}

function pulsoClave(p) {
  return p ? [p.x, p.y, p.color, p.ancho, p.alto].join(" ") : "";
}

// Tells the host where the ring is now, when that changed; or, where the host cannot draw it,
// takes up the page's own steps.
function situarPulso() {
  if (!pulsoEnHost) {
    pasoPulso();
    return;
  }
  try {
    const p = puntoPulso();
    const clave = pulsoClave(p);
    if (clave === pulsoDicho) return;
    pulsoDicho = clave;
    invocar("pulso", p || { parar: true }).catch(() => {
      if (!pulsoEnHost) return;
      pulsoEnHost = false;
      registrar("el programa no dibuja el pulso: lo dibuja la página");
      pasoPulso();
    });
  } catch (e) {
    avisar("pulso", e);
  }
}

// Draws the ring in the page as it is at this moment of the cycle and schedules the next step.
function pasoPulso() {
  quitarTimer("pulso");
  try {
    const anillo = anilloVisible();
    if (!anillo) return; // no pulsing dot: the next paint of the view starts it again
    const t = ((Date.now() % PULSO_MS) + PULSO_MS) % PULSO_MS;
    const avance = t < PULSO_CRECE_MS ? suavizar(t / PULSO_CRECE_MS) : 1;
    let espera;
    if (1 - avance < PULSO_MINIMO) {
      // faded: cleared until the ring has grown visibly out of the dot in the next cycle
      anillo.style.opacity = "0";
      espera = PULSO_MS - t + Math.max(PULSO_PASO_MS, momentoPulso(PULSO_CAMBIO));
    } else {
      anillo.style.transform = "scale(" + (PULSO_ESCALA + (1 - PULSO_ESCALA) * avance).toFixed(3) + ")";
      anillo.style.opacity = (1 - avance).toFixed(3);
      espera = Math.max(PULSO_PASO_MS, Math.ceil(momentoPulso(avance + PULSO_CAMBIO) - t));
    }
    ponerTimer("pulso", espera, pasoPulso);
  } catch (e) {
    avisar("pulso", e);
    ponerTimer("pulso", PULSO_MS, pasoPulso);
  }
}

// Every new view, the code display included, may bring, move or take away the dot; so may the
// view's size (a zoom), the end of an animation or transition that moved it (the card's
// entrance), the page hidden or shown, and the system's reduced motion.
new MutationObserver(situarPulso).observe(app, { childList: true });
app.addEventListener("animationend", situarPulso);
app.addEventListener("transitionend", situarPulso);
window.addEventListener("resize", situarPulso);
document.addEventListener("visibilitychange", situarPulso);
if (MOVIMIENTO_REDUCIDO !== null && typeof MOVIMIENTO_REDUCIDO.addEventListener === "function") {
  MOVIMIENTO_REDUCIDO.addEventListener("change", situarPulso);
}

// ---------------------------------------------------------------- Code display

async function mostrarPopup() {
  const d = datosCodigo();
  if (!d) return;
  const estaba = est.popup;
  est.popup = true;
  document.body.classList.add("en-codigo");
  if (!estaba) pop.solicitudId = null;
  pintarPopup(d);
  try {
    await invocar("mostrar_popup", { enfocar: true });
  } catch (_) {
    // the display is painted whatever the host answered
  }
}

async function ocultarPopup() {
  if (!est.popup) return;
  est.popup = false;
  Object.assign(pop, popVacio());
  pararCuenta();
  document.body.classList.remove("en-codigo");
  try {
    await invocar("ocultar_popup", {});
  } catch (_) {
    // the main view comes back whatever the host answered
  }
  pintar();
}

function pinDe(d) {
  return String(d.codigo.pin);
}

function pintarPopup(d) {
  const nuevo = d.solicitud.id !== pop.solicitudId || pop.hecho;
  const tarde = codigoVencido(d);
  pop.datos = d;
  pop.hecho = false;

  if (nuevo) {
    pop.solicitudId = d.solicitud.id;
    pop.ventana = d.codigo.ventana;
    pop.pin = pinDe(d);
    pop.tarde = tarde;
    pop.tardeHtml = tarde ? htmlTarde() : null;
    app.innerHTML = htmlPopup(d);
    $("#cerrar").addEventListener("click", cerrarPopup);
  } else if (tarde !== pop.tarde || (!tarde && (d.codigo.ventana !== pop.ventana || pinDe(d) !== pop.pin))) {
    // A new window number means a new code; so does another PIN under the same (or no) number,
    // which must never leave the old digits on screen; and a code whose time is up leaves.
    pop.ventana = d.codigo.ventana;
    pop.pin = pinDe(d);
    pop.tarde = tarde;
    pop.tardeHtml = null;
    const zona = $("#zona");
    if (zona && tarde) pintarTarde();
    else if (zona) zona.innerHTML = htmlCodigo(d);
  } else if (tarde) {
    pintarTarde();
  }

  const siguientes = $("#siguientes");
  if (siguientes) {
    if (d.siguientes === "") {
      siguientes.hidden = true;
      siguientes.textContent = "";
    } else {
      siguientes.hidden = false;
      if (siguientes.textContent !== d.siguientes) siguientes.textContent = d.siguientes;
    }
  }
  // the countdown follows the new data from the next frame's time on
  programarCuenta(MARCO_MS);
}

// The next line: "Después: " and the names of the requests waiting after the
// one on screen (not dismissed, with a name), or "" when there are none. It is
// one line cut with an ellipsis, so past a few hundred characters nothing more
// can be seen; a long queue's whole list (10 000 names) would only cost text
// layout, tens of milliseconds on every answer. Such a list stops after the
// last name that fits in SIGUIENTES_MAX characters and ends in "…"; the rest of
// the queue is not even looked at.
const SIGUIENTES_MAX = 400;

function lineaSiguientes(actualId) {
  let texto = "Después: ";
  let n = 0;
  for (const s of est.solicitudes) {
    if (s.id === actualId || !visible(s)) continue;
    const nombre = nombreDe(s.empleada);
    if (nombre === "") continue;
    const parte = (n === 0 ? "" : ", ") + nombreLimpio(nombre);
    if (texto.length + parte.length > SIGUIENTES_MAX) return texto + (n === 0 ? "…" : ", …");
    texto += parte;
    n += 1;
  }
  return n === 0 ? "" : texto;
}

function htmlPopup(d) {
  const empleada = d.solicitud.empleada || {};
  const nombre = nombreDe(empleada);
  return `<div class="popup entra" role="dialog" aria-label="Código para fichar">
  <header class="pop-cab">
    <div class="avatar" style="background: ${esc(colorValido(empleada.color_hex))}">${esc(iniciales(nombre))}</div>
    <div class="pop-nombre">
      <small>Código para fichar${d.local ? " · " + nombreHtml(d.local) : ""}</small>
      <strong>${nombre ? nombreHtml(nombre) : "Empleada"}</strong>
    </div>
    <button id="cerrar" class="cerrar" type="button" aria-label="Cerrar"><svg viewBox="0 0 16 16" aria-hidden="true"><line x1="3" y1="3" x2="13" y2="13"/><line x1="13" y1="3" x2="3" y2="13"/></svg></button>
  </header>
  <div id="zona" class="zona">${pop.tarde ? pop.tardeHtml : htmlCodigo(d)}</div>
  <footer class="pop-pie">
    <div class="anillo" aria-hidden="true"><svg viewBox="0 0 56 56"><circle class="pista" cx="28" cy="28" r="24"/><circle id="arco" class="arco" cx="28" cy="28" r="24" stroke-dasharray="${CIRC}" stroke-dashoffset="0"/></svg><span id="segundos">30</span></div>
    <p class="ayuda">Escríbelo en <strong>Vantel Pro</strong><br><span>Cambia cada 30 segundos</span></p>
  </footer>
  <p id="siguientes" class="siguientes" hidden></p>
</div>`;
}

// The digits' staggered entrance and the avatar's colour are set as plain properties in the
// markup, never as CSS custom properties: WebKitGTK keeps several kB for every element built
// with a custom property in its style and never frees them, and the display builds such
// elements with every code.
function htmlCodigo(d) {
  const bruto = d.codigo && d.codigo.pin !== null && d.codigo.pin !== undefined ? String(d.codigo.pin) : "";
  const cifras = Array.from(bruto.padStart(6, "0"));
  const partes = cifras.map(
    (c, i) => (i === 3 ? '<i class="hueco"></i>' : "") + `<span style="animation-delay: ${i * 45}ms">${esc(c)}</span>`
  );
  return `<div class="pin" role="img" aria-label="${esc("PIN " + cifras.join(" "))}">${partes.join("")}</div>`;
}

// Whether the time of the code on the display `d` is up, and GRACIA_PIN_MS more, so that its
// PIN is no longer shown. The test window's code is never renewed: its countdown just ends.
function codigoVencido(d) {
  if (!d || !d.codigo || d.solicitud.id === PRUEBA_ID) return false;
  const recibido = Number(d.codigo.recibido);
  if (!Number.isFinite(recibido)) return false;
  return ahoraMono() - recibido >= msHastaCambio(d.codigo) + GRACIA_PIN_MS;
}

// In place of the PIN while the next code is late: it is on its way, and, when the last call
// failed, there is no connection and why.
function htmlTarde() {
  const causa = est.falloCodigo !== null ? est.falloCodigo : est.conectado === false ? est.causa : null;
  const linea = causa === null ? "" : CAUSAS[causa] || CAUSAS.red;
  return `<div class="tarde" role="status"><p class="tarde-titulo">${CODIGO_EN_CAMINO}</p>${
    causa === null ? "" : `<p class="tarde-red">${SIN_CONEXION_PILDORA}</p><p class="causa">${esc(linea)}</p>`
  }</div>`;
}

// Brings the late display's texts up to date (a call failed, the network went or came back).
function pintarTarde() {
  if (!est.popup || !pop.tarde || pop.hecho) return;
  const zona = $("#zona");
  if (!zona) return;
  const html = htmlTarde();
  if (pop.tardeHtml !== html) {
    zona.innerHTML = html;
    pop.tardeHtml = html;
  }
}

// The countdown. The ring shrinks by about 5 px a second, far less than a pixel
// per frame, so it is not drawn on every animation frame: each step writes what
// a person could see change (the arc once its end has moved a whole device
// pixel, the seconds, the urgent colour), then sleeps on a plain timer until the
// next such change. A step that changes the seconds also brings the arc up to
// date, so that both are painted at once. No animation frame is asked for: in
// WebKit even an occasional one keeps the display's refresh clock ticking 60
// times a second. Nothing is scheduled while no code counts down or while the
// page is hidden; showing the page again brings the ring up to date at once.
const ANILLO_PX = 54 / 56; // CSS pixels per unit of the ring's 56 × 56 grid
const MARCO_MS = 16; // about one frame
function pararCuenta() {
  quitarTimer("cuenta");
}

// The next step in `ms` milliseconds.
function programarCuenta(ms) {
  pararCuenta();
  if (document.hidden) return;
  ponerTimer("cuenta", ms, tic);
}

document.addEventListener("visibilitychange", () => {
  if (document.hidden) pararCuenta();
  else if (pop.datos && !pop.hecho) programarCuenta(MARCO_MS);
});

// The smallest move of the arc's end worth a paint of its own (one device
// pixel), in units of the ring's grid.
function pasoArco() {
  const dpr = Number(window.devicePixelRatio);
  return 1 / (ANILLO_PX * (Number.isFinite(dpr) && dpr > 0 ? dpr : 1));
}

// Dash offset of the arc with `restante` ms left: whole at PERIODO_MS or more, gone at 0.
function offsetArco(restante) {
  return CIRC * (1 - Math.min(1, restante / PERIODO_MS));
}

// One step of the countdown; schedules the next one while time is left.
function tic() {
  try {
    const espera = pasoCuenta();
    if (espera !== null) programarCuenta(espera);
  } catch (e) {
    console.error("countdown step failed", e);
    programarCuenta(1000);
  }
}

// Writes the ring and the seconds when they differ visibly from what is on the
// page; gives the milliseconds until the next visible change, or null when
// nothing will change until the display is painted again.
function pasoCuenta() {
  const d = pop.datos;
  if (!d || pop.hecho) return null;
  const c = d.codigo || {};
  // The same time that times the renewal. A wall clock set back while a code is
  // up would lengthen it past what the renewal waits (and past what a timer
  // holds): never more than the whole of it.
  const total = msHastaCambio(c);
  const pasado = ahoraMono() - c.recibido;
  const restante = Math.min(total, Math.max(0, total - pasado));
  const urgente = restante < URGENTE_MS;
  const esperas = [];

  // Time up and no new code: the PIN leaves a moment later, unless the renewal comes first.
  if (restante === 0 && !pop.tarde && d.solicitud.id !== PRUEBA_ID) {
    if (codigoVencido(d)) {
      pop.tarde = true;
      pop.ventana = null;
      pop.pin = null;
      pop.tardeHtml = null;
      pintarTarde();
      registrar("solicitud " + d.solicitud.id + ": código vencido sin el siguiente");
    } else if (Number.isFinite(pasado)) {
      esperas.push(total + GRACIA_PIN_MS - pasado);
    }
  }

  const segundos = $("#segundos");
  const s = Math.ceil(restante / 1000);
  const texto = restante > 0 ? String(s) : "·";
  const cambiaTexto = segundos !== null && segundos.textContent !== texto;

  const arco = $("#arco");
  if (arco) {
    const paso = pasoArco();
    const exacto = offsetArco(restante);
    const puesto = Number(arco.getAttribute("stroke-dashoffset"));
    let visto = puesto;
    // The whole and the empty ring are always drawn exactly; in between the
    // arc moves once its end has travelled a step, or with the seconds.
    const escrito = Math.round(exacto * 100) / 100;
    const extremo = exacto === 0 || exacto === CIRC;
    const mover = extremo || cambiaTexto ? puesto !== escrito : Math.abs(exacto - puesto) >= paso;
    if (!Number.isFinite(puesto) || mover) {
      visto = escrito;
      arco.setAttribute("stroke-dashoffset", String(escrito));
    }
    if (arco.classList.contains("urgente") !== urgente) arco.classList.toggle("urgente", urgente);
    if (restante > 0) {
      // the time left when the arc's end is one step past what is drawn
      const destino = Math.min(CIRC, visto + paso);
      esperas.push(restante - PERIODO_MS * (1 - destino / CIRC));
      if (!urgente) esperas.push(restante - URGENTE_MS + 1);
    }
  }

  if (segundos) {
    if (cambiaTexto) segundos.textContent = texto;
    if (restante > 0) esperas.push(restante - (s - 1) * 1000);
  }

  if (esperas.length === 0) return null;
  // never sooner than a frame from now, so a rounding slip cannot spin
  return Math.max(MARCO_MS, Math.ceil(Math.min(...esperas)));
}

function celebrar(fichada) {
  pop.hecho = true;
  pop.datos = null;
  pararCuenta();
  app.innerHTML = `<div class="popup entra" role="status">
  <div class="hecho">
    <svg viewBox="0 0 80 80" aria-hidden="true"><circle cx="40" cy="40" r="34"/><polyline points="25,41 35,51 55,29"/></svg>
    <h2>¡Fichaje hecho!</h2>
    <p>${fichada && fichada.name ? nombreHtml(fichada.name) : ""}</p>
  </div>
</div>`;
}

function cerrarPopup() {
  const id = pop.solicitudId;
  if (id === null) return;
  const caja = $(".popup");
  if (caja) caja.classList.add("sale");
  // Not a slot of `timers`: every press closes what it saw, and a second press during the
  // fade runs a close step of its own.
  setTimeout(() => pasoCierre(id), CIERRE_MS);
}

// ---------------------------------------------------------------- Start

async function iniciarPrincipal() {
  try {
    const token = await invocar("leer_token", {});
    est.token = typeof token === "string" && token !== "" ? token : null;
  } catch (_) {
    est.token = null;
  }
  registrar(est.token ? "página iniciada: enlazada" : "página iniciada: sin enlazar");
  escuchar("popup:listo", enviarAlPopup).catch(() => {});
  escuchar("red:estado", alCambiarRed).catch(() => {});
  pintar();
  document.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape" && est.popup) cerrarPopup();
  });
  if (est.token) arrancar();
}

function iniciarPopup() {
  document.body.classList.add("es-popup");
  emitir("popup:listo").catch(() => {});
}

if (ES_POPUP) iniciarPopup();
else iniciarPrincipal();
