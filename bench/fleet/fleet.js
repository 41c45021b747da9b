"use strict";
// A fleet of screens through an outage of the service, driven by the page's own back-off.
//
// Every screen holds a wait that the service answers after `--hold` seconds (nothing new), and
// sends the next one at once, so in the steady state the waits arrive spread over the hold. At
// t = 0 the service goes away: every held wait fails in the same instant, and every wait sent
// during the outage fails at once. Each screen pauses as page/app.js decides (its functions
// `pausaTrasFallo` and `espaciar` and the constants they read, taken from the file itself and
// run here unchanged), then tries again. Once the outage is over the next wait of each screen is
// held again. The program prints the arrivals per second at the service: the steady rate, the
// peak during the outage, the peak once it is over, and how long until every screen is back.
//
// "before" runs the same code with the random draw held at its low end, which is exactly the
// pauses the page used before they were spread (every screen in the same second); "after" with
// a seeded random draw.
//
//   node bench/fleet/fleet.js [--screens 10000] [--outage 600] [--hold 25] [--seed 1]

const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

function opcion(nombre, porDefecto) {
  const i = process.argv.indexOf("--" + nombre);
  return i >= 0 ? Number(process.argv[i + 1]) : porDefecto;
}

const PANTALLAS = opcion("screens", 10000);
const CORTE_S = opcion("outage", 600);
const RETENIDA_S = opcion("hold", 25);
const SEMILLA = opcion("seed", 1);
const DESPUES_S = 300; // watched after the outage

// The page's back-off, read from page/app.js: the named top-level constants and functions.
const FUENTE = fs.readFileSync(path.join(__dirname, "..", "..", "page", "app.js"), "utf8");
const CONSTANTES = ["ESPERA_MIN_MS", "ESPERA_MAX_MS", "DISPERSION"];
const FUNCIONES = ["espaciar", "pausaTrasFallo"];

function constante(nombre) {
  const m = new RegExp("^const " + nombre + " = [^;]+;", "m").exec(FUENTE);
  if (!m) throw new Error("page/app.js has no top-level constant " + nombre);
  return m[0];
}

function funcion(nombre) {
  const inicio = FUENTE.search(new RegExp("^function " + nombre + "\\(", "m"));
  if (inicio < 0) throw new Error("page/app.js has no top-level function " + nombre);
  let nivel = 0;
  for (let i = FUENTE.indexOf("{", inicio); i < FUENTE.length; i++) {
    if (FUENTE[i] === "{") nivel += 1;
    else if (FUENTE[i] === "}" && --nivel === 0) return FUENTE.slice(inicio, i + 1);
  }
  throw new Error("unbalanced function " + nombre);
}

const CODIGO = [...CONSTANTES.map(constante), ...FUNCIONES.map(funcion)].join("\n") +
  "\n;({ pausaTrasFallo });";

// A small seeded generator (mulberry32), so that runs can be compared.
function generador(semilla) {
  let a = semilla >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function pagina(azar) {
  const math = Object.create(Math);
  math.random = azar;
  return vm.runInNewContext(CODIGO, { Math: math });
}

// One run: arrivals per second of simulated time, from -hold to outage + DESPUES_S.
function simular(azar) {
  const { pausaTrasFallo } = pagina(azar);
  const desde = -RETENIDA_S * 1000;
  const hasta = (CORTE_S + DESPUES_S) * 1000;
  const porSegundo = new Float64Array(Math.ceil((hasta - desde) / 1000));
  const llegada = (t) => {
    if (t >= desde && t < hasta) porSegundo[Math.floor((t - desde) / 1000)] += 1;
  };
  const fin = CORTE_S * 1000;
  let ultimoDeVuelta = 0;
  const fase = generador(SEMILLA + 7); // when each screen's steady wait was sent
  for (let i = 0; i < PANTALLAS; i++) {
    // steady: a wait sent every hold, at a phase of its own, until the outage
    let t = -fase() * RETENIDA_S * 1000;
    for (let s = t - RETENIDA_S * 1000; s >= desde; s -= RETENIDA_S * 1000) llegada(s);
    llegada(t);
    // the outage: the held wait fails at 0; each try during it fails at once
    t = 0;
    let fallos = 0;
    while (t < fin) {
      t += pausaTrasFallo(fallos, 0);
      fallos += 1;
      llegada(t);
    }
    ultimoDeVuelta = Math.max(ultimoDeVuelta, t - fin);
    // back: held again, the next one sent when each is answered
    for (t += RETENIDA_S * 1000; t < hasta; t += RETENIDA_S * 1000) llegada(t);
  }
  const segundo = (s) => porSegundo[s - desde / 1000] || 0;
  const pico = (a, b) => {
    let max = 0;
    for (let s = a; s < b; s++) max = Math.max(max, segundo(s));
    return max;
  };
  return {
    estable: PANTALLAS / RETENIDA_S,
    picoCorte: pico(1, CORTE_S),
    picoVuelta: pico(CORTE_S, CORTE_S + DESPUES_S),
    todasEn: ultimoDeVuelta / 1000,
  };
}

const filas = [
  ["before (no spread)", simular(() => 0)],
  ["after (spread 1-1.25)", simular(generador(SEMILLA))],
];
console.log(`${PANTALLAS} screens, waits held ${RETENIDA_S} s, outage ${CORTE_S} s; arrivals per second at the service`);
console.log("run                     steady   peak in outage   peak after   ×steady   all back within");
for (const [nombre, r] of filas) {
  console.log(
    nombre.padEnd(22) +
      String(r.estable.toFixed(0)).padStart(8) +
      String(r.picoCorte).padStart(17) +
      String(r.picoVuelta).padStart(13) +
      (r.picoVuelta / r.estable).toFixed(1).padStart(10) +
      (r.todasEn.toFixed(1) + " s").padStart(18)
  );
}
