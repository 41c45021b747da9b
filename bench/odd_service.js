"use strict";
// The screen page against a service that misbehaves without being hostile, in simulated time:
// the real page script in jsdom (the page tests' harness, fake clocks) and a stand-in service
// written here, which answers every request 45 ms after it was sent (about what the local
// stand-in takes over HTTPS on this machine).
//
// 1. "2,000 requests, then withdrawn": the first wait answer lists 2,000 requests with UUID ids;
//    a second later they are all withdrawn (their code calls answer 404, the wait answers list
//    nobody). A wait whose request line passes 64 KB is refused with 414, as the local stand-in
//    does. Counted: code calls, and how many per second at most; waits and 414s; when the screen
//    holds an empty list again.
// 2. "waits not held": every wait is answered at once with the same list (one request waiting,
//    her code valid). Counted: waits per 10 s, over a minute.
//
//   node bench/odd_service.js                      # this checkout's page/app.js
//   node bench/odd_service.js --page OTHER/app.js  # another version, e.g. from `git show`
//
// Needs the page tests' packages (sh tests/page/run.sh installs them).

const fs = require("node:fs");
const path = require("node:path");
const { abrir, solicitud } = require("../tests/page/harness");

const i = process.argv.indexOf("--page");
const fuente = i >= 0 ? fs.readFileSync(process.argv[i + 1], "utf8") : undefined;

const LATENCIA_MS = 45;
const LINEA_MAX = 65536;
const PASO_MS = 5;

function uuid(n) {
  const h = n.toString(16).padStart(12, "0");
  return `5f0c${h.slice(0, 4)}-9a1b-4c2d-8e3f-${h}`;
}

// Runs the page for `duracionMs` against `servicio(p, ahora)`, which gives [status, body] for a
// request or null to keep holding it.
async function correr(duracionMs, servicio, alPaso) {
  const h = await abrir({ token: "tok", fuente, latido: { local: { name: "L" } } });
  const inicio = h.ahora();
  try {
    while (h.ahora() - inicio < duracionMs) {
      const ahora = h.ahora() - inicio;
      for (const p of h.peticiones) {
        if (!p.pendiente || h.ahora() - p.enviada < LATENCIA_MS) continue;
        const r = servicio(p, ahora);
        if (r) p.responder(r[0], r[1]);
      }
      await h.avanzar(PASO_MS);
      if (alPaso) alPaso(h, h.ahora() - inicio);
    }
    return h;
  } finally {
    h.cerrar();
  }
}

const porRuta = (h, ruta) => h.peticiones.filter((p) => p.ruta.startsWith(ruta));

function picoPorSegundo(peticiones, inicio) {
  const cuenta = new Map();
  for (const p of peticiones) {
    const s = Math.floor((p.enviada - inicio) / 1000);
    cuenta.set(s, (cuenta.get(s) || 0) + 1);
  }
  return Math.max(0, ...cuenta.values());
}

async function retiradas() {
  const lista = Array.from({ length: 2000 }, (_, n) => solicitud(uuid(n), "Empleada " + n));
  const RETIRO_MS = 1000;
  let vacia = null;
  let inicio = 0;
  const h = await correr(
    60000,
    (p, ahora) => {
      const hay = ahora < RETIRO_MS ? lista : [];
      if (p.url.length > LINEA_MAX) return [414, {}];
      if (p.ruta.startsWith("/codigo")) {
        const id = decodeURIComponent(p.ruta.split("solicitud=")[1] || "");
        return hay.some((s) => s.id === id) ? [200, { pin: "123456", ventana: 1, cambia_en_ms: 20000 }] : [404, {}];
      }
      if (p.ruta.startsWith("/espera")) {
        const q = p.ruta.includes("tengo=") ? decodeURIComponent(p.ruta.split("tengo=")[1]) : null;
        const tengo = q ? q.split(",") : [];
        const cambiado = tengo.join(",") !== hay.map((s) => s.id).join(",");
        if (cambiado || ahora - (p.enviada - inicio) >= 25000) return [200, { solicitudes: hay, fichadas: [] }];
        return null;
      }
      return null;
    },
    (h, ahora) => {
      if (!inicio) inicio = h.ahora() - ahora;
      if (vacia === null && ahora > RETIRO_MS && h.pagina.est.solicitudes.length === 0) vacia = ahora;
    }
  );
  const codigos = porRuta(h, "/codigo");
  const esperas = porRuta(h, "/espera");
  return {
    codigos: codigos.length,
    picoCodigos: picoPorSegundo(codigos, inicio),
    esperas: esperas.length,
    rechazadas414: esperas.filter((p) => p.url.length > LINEA_MAX).length,
    vacia: vacia === null ? "not within 60 s" : (vacia / 1000).toFixed(1) + " s",
  };
}

async function sinRetener() {
  const lista = [solicitud("a", "Ana")];
  const h = await correr(60000, (p) => {
    if (p.ruta.startsWith("/codigo")) return [200, { pin: "123456", ventana: 1, cambia_en_ms: 30000 }];
    if (p.ruta.startsWith("/espera")) return [200, { solicitudes: lista, fichadas: [] }];
    return null;
  });
  return { esperasPor10s: (porRuta(h, "/espera").length / 6).toFixed(1) };
}

(async () => {
  const quien = i >= 0 ? path.relative(process.cwd(), process.argv[i + 1]) : "page/app.js";
  const a = await retiradas();
  console.log(`${quien}: 2,000 UUID requests listed, withdrawn 1 s later, 60 s watched`);
  console.log(`  code calls ${a.codigos} (at most ${a.picoCodigos} in a second); waits ${a.esperas}, ` +
    `of them refused 414: ${a.rechazadas414}; held list empty again at ${a.vacia}`);
  const b = await sinRetener();
  console.log(`${quien}: every wait answered at once, nothing new, 60 s watched`);
  console.log(`  waits per 10 s: ${b.esperasPor10s}`);
})();
