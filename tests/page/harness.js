"use strict";
// Loads page/index.html and page/app.js into a jsdom window with a fake host
// bridge (`window.puente`) and fake clocks installed before the script runs.

const fs = require("node:fs");
const path = require("node:path");
const { JSDOM, ResourceLoader, VirtualConsole } = require("jsdom");
const FakeTimers = require("@sinonjs/fake-timers");

const PAGINA = path.resolve(__dirname, "../../page");
const HTML = fs.readFileSync(path.join(PAGINA, "index.html"), "utf8");
const FUENTE = fs.readFileSync(path.join(PAGINA, "app.js"), "utf8");
// jsdom loads no style sheet and resolves no custom property: the status pill's colours as
// app.css gives them, so that the page reads the dot's colour as WebKit computes it.
const PALETA = Object.fromEntries(
  Array.from(fs.readFileSync(path.join(PAGINA, "app.css"), "utf8").matchAll(/(--[a-z0-9-]+):\s*(#[0-9a-f]{6})\b/gi), (m) => [m[1], m[2]]),
);
const ESTILO = `<style>.estado { color: ${PALETA["--ok"]} } .estado.off { color: ${PALETA["--aviso"]} } ` +
  `.estado.espera { color: ${PALETA["--acento"]} }</style>`;

const ORIGEN = "https://servicio.prueba";
// The build puts the program's version (CMake's project version) into the script.
const VERSION_PROGRAMA = /project\([^)]*\bVERSION\s+([0-9.]+)/.exec(
  fs.readFileSync(path.join(PAGINA, "..", "CMakeLists.txt"), "utf8"),
)[1];
const BASE = ORIGEN + "/api/fichaje/pantalla";
const T0 = Date.UTC(2026, 0, 5, 9, 0, 0); // a multiple of 30000 ms
const SIN_CONEXION = "No hay conexión con Vantel. Revisa internet";

// Names of the script's own bindings that tests may call or read (`est` only through h.modo).
const EXPUESTOS = [
  "est", "api", "esc", "colorValido", "iniciales", "formatearCodigo", "pintar", "tic",
  "datosCodigo", "htmlCodigo", "ES_POPUP", "API", "VERSION", "PERIODO_MS", "CIRC", "acotarTexto", "timers",
  "ponerModo",
];

// Functions of the page that a test may make throw once.
const ROMPIBLES = ["recibir", "guardarInfo", "mostrarPopup"];

class SinRecursos extends ResourceLoader {
  fetch() {
    return null; // nothing outside the document is loaded
  }
}

// One HTTP request made through the fake bridge. The test answers it: head and
// body at once, head first and body later, or a network failure.
class Peticion {
  constructor(url, init, reloj) {
    this.url = url;
    this.ruta = url.startsWith(BASE) ? url.slice(BASE.length) : url;
    this.method = init.method;
    this.headers = { ...init.headers };
    this.body = init.body;
    this.repetible = init.repetible;
    this.signal = init.signal;
    this.enviada = reloj.now;
    this.estado = "pendiente"; // pendiente | cabecera | respondida | cortada | fallida | abortada
    this.promesa = new Promise((resolve, reject) => {
      this._resolve = resolve;
      this._reject = reject;
    });
    if (this.signal) {
      this.signal.addEventListener("abort", () => {
        if (this.estado === "pendiente") {
          this.estado = "abortada";
          this._reject(new Error("The operation was aborted."));
        } else if (this.estado === "cabecera" && this._rechazarCuerpo) {
          this.estado = "abortada";
          this._rechazarCuerpo(new Error("The operation was aborted."));
        }
      });
    }
  }

  get pendiente() {
    return this.estado === "pendiente";
  }

  // Sends the head now (with `headers`, lower-case names, as the host gives them); the body is
  // given later with the returned function.
  cabecera(status, headers = {}) {
    if (this.estado !== "pendiente") throw new Error("request already settled: " + this.ruta);
    this.estado = "cabecera";
    let darCuerpo;
    const cuerpo = new Promise((resolve, reject) => {
      darCuerpo = resolve;
      this._rechazarCuerpo = reject;
    });
    this._resolve({
      status,
      ok: status >= 200 && status < 300,
      headers: { ...headers },
      text: () => cuerpo,
      json: () => cuerpo.then((t) => JSON.parse(t)),
    });
    return (texto) => {
      if (this.estado === "cabecera") this.estado = "respondida";
      darCuerpo(texto);
    };
  }

  // Sends the head, then the body breaks off (the connection drops mid-way).
  cortar(status = 200) {
    this.cabecera(status);
    this.estado = "cortada";
    this._rechazarCuerpo(new TypeError("connection closed mid-body"));
  }

  responder(status, cuerpo, headers) {
    const texto = typeof cuerpo === "string" ? cuerpo : JSON.stringify(cuerpo === undefined ? {} : cuerpo);
    this.cabecera(status, headers)(texto);
  }

  // No response: the host's TypeError, with the cause it found when one is given.
  fallar(causa) {
    if (this.estado !== "pendiente") throw new Error("request already settled: " + this.ruta);
    this.estado = "fallida";
    const e = new TypeError("network down");
    if (causa !== undefined) e.causa = causa;
    this._reject(e);
  }
}

const INFO = { org: { name: "Panadería Sol" }, local: { name: "Tienda Centro" }, pantalla: { name: "Caja 1" } };

// Opens the page. Options:
//   etiqueta: window label ("main"); sinPuente: no bridge at all
//   token: what leer_token answers (null); leerToken: a function answering it instead
//   comandos: { nombre: (args) => value | Promise } overriding the default answers
//   info: screen info already in web storage (infoCruda: raw text); ua: user agent text
//   latido: auto answer of heartbeats, or null to leave them to the test
//   fuente: the page script's text, for another version of it (the benchmarks compare two)
async function abrir(opciones = {}) {
  const {
    etiqueta = "main",
    sinPuente = false,
    token = null,
    comandos = {},
    info,
    infoCruda,
    ua = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)",
    latido = { ...INFO, codigo_pc_activo: true },
    esperarInicio = true,
    movimientoReducido = null, // true/false: what matchMedia answers for reduced motion
    fuente = FUENTE,
  } = opciones;

  // What the page writes with console.error is kept for the test to read;
  // jsdom's own errors (an exception thrown out of a timer) still show.
  const avisos = [];
  const consola = new VirtualConsole();
  consola.on("error", (...args) => avisos.push(args.map(String).join(" ")));
  consola.on("jsdomError", (e) => console.error(e));
  const dom = new JSDOM(HTML.replace("</head>", ESTILO + "\n</head>"), {
    virtualConsole: consola,
    url: "https://pantalla.prueba/index.html",
    runScripts: "outside-only",
    pretendToBeVisual: true,
    resources: new SinRecursos({ userAgent: ua }),
  });
  const window = dom.window;
  // Fast yields for the async clock (jsdom has no setImmediate of its own).
  window.setImmediate = setImmediate;
  const reloj = FakeTimers.withGlobal(window).install({
    now: T0,
    toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date",
      "requestAnimationFrame", "cancelAnimationFrame", "performance"],
  });
  // The page's random draws (the spread of its pauses, the test PIN) come from h.azar, which
  // gives the low end unless a test sets it; setting the wall clock (reloj.setSystemTime)
  // leaves performance.now() alone, as a real wall-clock jump does.
  window.Math.random = () => h.azar();

  // jsdom has no matchMedia: a stand-in for the reduced-motion query that the test can flip.
  const reducido = { matches: movimientoReducido === true, oyentes: [] };
  if (movimientoReducido !== null) {
    window.matchMedia = (consulta) => ({
      media: consulta,
      get matches() {
        return consulta === "(prefers-reduced-motion: reduce)" && reducido.matches;
      },
      addEventListener: (tipo, fn) => {
        if (tipo === "change") reducido.oyentes.push(fn);
      },
    });
  }

  if (info !== undefined) window.localStorage.setItem("vantel-pantalla", JSON.stringify(info));
  if (infoCruda !== undefined) window.localStorage.setItem("vantel-pantalla", infoCruda);

  const h = {
    window,
    document: window.document,
    reloj,
    azar: () => 0,
    llamadas: [], // { nombre, args }
    emitidos: [], // { evento, payload }
    oyentes: {},
    peticiones: [],
    avisos, // console.error lines of the page
    registros: [], // { nivel, texto } sent to the program's log
    latido,
    comandos: {
      leer_token: () => token,
      guardar_token: () => null,
      mostrar_popup: () => null,
      ocultar_popup: () => null,
      mostrar_principal: () => null,
      pulso: () => null,
      ...comandos,
    },
  };

  if (!sinPuente) {
    const puente = {
      etiqueta,
      invocar(nombre, args) {
        // the host receives JSON: record it as such (and in this realm)
        h.llamadas.push({ nombre, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
        const manejar = h.comandos[nombre];
        if (!manejar) return Promise.reject("comando desconocido: " + nombre);
        try {
          return Promise.resolve(manejar(args));
        } catch (e) {
          return Promise.reject(e);
        }
      },
      emitir(evento, payload) {
        h.emitidos.push({ evento, payload });
        for (const fn of h.oyentes[evento] || []) fn({ event: evento, payload });
        return Promise.resolve();
      },
      escuchar(evento, fn) {
        (h.oyentes[evento] = h.oyentes[evento] || []).push(fn);
        return Promise.resolve(() => {});
      },
      registrar(nivel, texto) {
        h.registros.push({ nivel, texto });
        return Promise.resolve(null);
      },
      pedir(url, init) {
        const p = new Peticion(url, init || {}, reloj);
        h.peticiones.push(p);
        if (p.ruta === "/latido" && h.latido) p.responder(200, h.latido);
        return p.promesa;
      },
    };
    window.puente = Object.freeze(puente);
  }

  // h.romper(nombre): the page's function of that name throws once, at its next call.
  const romper = ROMPIBLES.map(
    (n) => `${n}: () => { const o = ${n}; ${n} = function () { ${n} = o; throw new Error("fallo de prueba"); }; }`
  );
  const exponer = `\n;window.__pagina = { ${EXPUESTOS.join(", ")} };` +
    `\n;window.__romper = { ${romper.join(", ")} };`;
  window.eval(fuente.replace("__ORIGEN_SERVICIO__", ORIGEN).replace("__VERSION_PANTALLA__", VERSION_PROGRAMA) + exponer);
  h.pagina = window.__pagina;
  h.romper = (nombre) => window.__romper[nombre]();

  h.app = () => window.document.getElementById("app");
  h.$ = (sel) => window.document.querySelector(sel);
  h.$$ = (sel) => Array.from(window.document.querySelectorAll(sel));
  h.texto = (sel) => {
    const el = h.$(sel);
    return el ? el.textContent : null;
  };
  h.flush = async () => {
    await reloj.tickAsync(0);
    await reloj.tickAsync(0);
  };
  h.avanzar = (ms) => reloj.tickAsync(ms);
  h.ahora = () => reloj.now;
  h.invocados = (nombre) => h.llamadas.filter((l) => l.nombre === nombre);
  h.pendientes = (prefijo) => h.peticiones.filter((p) => p.pendiente && p.ruta.startsWith(prefijo));
  h.enviadas = (prefijo) => h.peticiones.filter((p) => p.ruta.startsWith(prefijo));
  // The one pending request on a route (fails the test when there is not exactly one).
  h.pendiente = (prefijo) => {
    const lista = h.pendientes(prefijo);
    if (lista.length !== 1) {
      throw new Error(`expected one pending ${prefijo}, found ${lista.length}: ` +
        h.peticiones.filter((p) => p.pendiente).map((p) => p.ruta).join(" "));
    }
    return lista[0];
  };
  h.responder = async (prefijo, status, cuerpo) => {
    h.pendiente(prefijo).responder(status, cuerpo);
    await h.flush();
  };
  h.espera = (r) => h.responder("/espera", 200, r);
  h.codigo = (r) => h.responder("/codigo", 200, r);
  // The host's network event "red:estado" with this payload.
  h.avisarRed = async (payload) => {
    for (const fn of h.oyentes["red:estado"] || []) fn({ event: "red:estado", payload });
    await h.flush();
  };
  h.tecla = (key) => {
    window.document.dispatchEvent(new window.KeyboardEvent("keydown", { key, bubbles: true }));
  };
  h.clic = (sel) => {
    const el = h.$(sel);
    if (!el) throw new Error("no element " + sel);
    el.click();
  };
  // The queue's mode, read only: "libre" (no one served), "prueba" (the test window),
  // "pidiendo" (her first code is on its way), "codigo" (her code is held), "hecho" (the
  // hold after a clock-in).
  h.modo = () => h.pagina.est.modo;
  // Code mode, as the page shows it: the code display fills the window.
  h.enCodigo = () => window.document.body.classList.contains("en-codigo");
  // The system's reduced-motion preference changes (with the movimientoReducido option).
  h.movimientoReducido = (valor) => {
    reducido.matches = valor;
    for (const fn of reducido.oyentes) fn({ matches: valor });
  };
  // document.hidden as WebKit reports it for a hidden or shown window, with its event.
  h.ocultar = (oculta) => {
    Object.defineProperty(window.document, "hidden", { value: oculta, configurable: true });
    window.document.dispatchEvent(new window.Event("visibilitychange"));
  };
  h.cerrar = () => {
    reloj.uninstall();
    window.close();
  };

  if (esperarInicio) await h.flush();
  return h;
}

// Runs `fn(h)` on the page `h` and closes the page afterwards, also when `fn` fails.
async function cerrando(h, fn) {
  try {
    return await fn(h);
  } finally {
    h.cerrar();
  }
}

// `fn(h)` on a page opened with `abrir(opciones)`, closed afterwards; `opciones` may be left out.
async function conPagina(opciones, fn) {
  if (typeof opciones === "function") return conPagina({}, opciones);
  return cerrando(await abrir(opciones), fn);
}

// The same on a linked screen whose first wait is pending (`abrirEnlazada`).
async function conEnlazada(opciones, fn) {
  if (typeof opciones === "function") return conEnlazada({}, opciones);
  return cerrando(await abrirEnlazada(opciones), fn);
}

// A request object as the service lists it.
function solicitud(id, name, color_hex = "#3366cc") {
  return { id, tipo: "pin", empleada: name === undefined ? { color_hex } : { name, color_hex } };
}

// Opens a linked screen whose first wait is pending.
async function abrirEnlazada(opciones = {}) {
  const h = await abrir({ token: "tok-1", info: INFO, ...opciones });
  h.pendiente("/espera");
  return h;
}

// The same elements (by identity), in the same order.
function mismos(a, b) {
  return a.length === b.length && a.every((el, i) => el === b[i]);
}

module.exports = { PALETA, mismos, abrir, abrirEnlazada, cerrando, conPagina, conEnlazada, solicitud, Peticion, ORIGEN, BASE, T0, INFO, SIN_CONEXION };
