"use strict";
// The connection in a real shop's network: spread retries, Retry-After, waits cut by a proxy,
// the network's comings and goings, the cause of a failure on screen, a code whose time is up,
// the wall clock jumping, and a service that answers too much or too fast.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { conEnlazada, solicitud, T0 } = require("./harness");

const ANA = solicitud("a", "Ana");
const lineas = (h) => h.registros.map((r) => r.texto);
const digitos = (h) => h.$$(".pin span").map((s) => s.textContent).join("");

// Milliseconds until the next request on `ruta` goes out, in 50 ms steps (at most `max`).
async function hastaPeticion(h, ruta, max = 400000) {
  const desde = h.ahora();
  while (h.pendientes(ruta).length === 0) {
    if (h.ahora() - desde > max) throw new Error("no " + ruta + " within " + max + " ms");
    await h.avanzar(50);
  }
  return h.ahora() - desde;
}

// Where a pause drawn in [min, max] lands on a 50 ms grid.
const entre = (ms, min, max) => ms >= min && ms <= max + 50;

test("every pause after a failure is drawn between its value and 1.25 times it, never sooner", async (t) => {
  for (const azar of [0, 0.5, 0.9999]) {
    await t.test(`random ${azar}`, () =>
      conEnlazada(async (h) => {
        h.azar = () => azar;
        const pausas = [];
        for (let i = 0; i < 6; i++) {
          h.pendiente("/espera").fallar();
          await h.flush();
          pausas.push(await hastaPeticion(h, "/espera"));
        }
        [2000, 4000, 8000, 16000, 30000, 30000].forEach((base, i) => {
          const esperado = base * (1 + 0.25 * azar);
          assert.ok(entre(pausas[i], esperado, esperado), `wait ${i}: ${pausas[i]} for ${esperado}`);
        });
        // the code's retry, spread the same way
        await h.espera({ solicitudes: [ANA] });
        h.pendiente("/codigo").fallar();
        await h.flush();
        const reintento = await hastaPeticion(h, "/codigo");
        assert.ok(entre(reintento, 3000 * (1 + 0.25 * azar), 3000 * (1 + 0.25 * azar)), `code retry ${reintento}`);
      })
    );
  }
});

test("a 503 or 429 with Retry-After is honoured, at most 5 minutes; other answers back off as usual", async (t) => {
  const fecha = (s) => new Date(T0 + s * 1000).toUTCString();
  const casos = [
    { nombre: "503, seconds", status: 503, ra: "40", espera: 40000 },
    { nombre: "429, seconds", status: 429, ra: "7", espera: 7000 },
    { nombre: "503, an HTTP date", status: 503, ra: fecha(90), espera: 90000 },
    { nombre: "503, an hour: 5 minutes", status: 503, ra: "3600", espera: 300000 },
    { nombre: "503, a date in the past", status: 503, ra: fecha(-60), espera: 2000 },
    { nombre: "503, junk", status: 503, ra: "pronto", espera: 2000 },
    { nombre: "500 with Retry-After: ignored", status: 500, ra: "40", espera: 2000 },
  ];
  for (const caso of casos) {
    await t.test(caso.nombre, () =>
      conEnlazada(async (h) => {
        h.pendiente("/espera").responder(caso.status, {}, { "retry-after": caso.ra });
        await h.flush();
        assert.ok(entre(await hastaPeticion(h, "/espera"), caso.espera, caso.espera), caso.nombre);
      })
    );
  }
  await t.test("on a code call", () =>
    conEnlazada(async (h) => {
      await h.espera({ solicitudes: [ANA] });
      h.pendiente("/codigo").responder(503, {}, { "retry-after": "20" });
      await h.flush();
      assert.ok(entre(await hastaPeticion(h, "/codigo"), 20000, 20000));
    })
  );
});

test("a wait cut by a proxy after holding it is followed at once and the screen stays connected", async (t) => {
  const casos = [
    { nombre: "504 after 10 s", tras: 10000, fin: (p) => p.responder(504, "<html>Gateway Time-out</html>"), corte: true },
    { nombre: "502 after 5 s", tras: 5000, fin: (p) => p.responder(502, {}), corte: true },
    { nombre: "connection closed after 12 s", tras: 12000, fin: (p) => p.fallar("cortada"), corte: true },
    { nombre: "504 at once", tras: 300, fin: (p) => p.responder(504, {}), corte: false },
    { nombre: "connection closed after 4.9 s", tras: 4900, fin: (p) => p.fallar("cortada"), corte: false },
    { nombre: "503 after 10 s", tras: 10000, fin: (p) => p.responder(503, {}), corte: false },
    { nombre: "no network after 10 s", tras: 10000, fin: (p) => p.fallar("red"), corte: false },
  ];
  for (const caso of casos) {
    await t.test(caso.nombre, () =>
      conEnlazada(async (h) => {
        await h.espera({});
        assert.equal(h.texto(".estado"), "Conectado a Vantel");
        await h.avanzar(caso.tras);
        caso.fin(h.pendiente("/espera"));
        await h.flush();
        if (caso.corte) {
          assert.equal(h.pendientes("/espera").length, 1, "next wait at once");
          assert.equal(h.texto(".estado"), "Conectado a Vantel");
        } else {
          assert.equal(h.pendientes("/espera").length, 0, "backs off");
          assert.equal(h.texto(".estado"), "Sin conexión. Reintentando…");
        }
      })
    );
  }
  await t.test("instant 504s for 30 s: at most 6 waits", () =>
    conEnlazada(async (h) => {
      const desde = h.ahora();
      let n = 0;
      while (h.ahora() - desde < 30000) {
        const p = h.pendientes("/espera")[0];
        if (p) {
          n += 1;
          p.responder(504, {});
          await h.flush();
        }
        await h.avanzar(100);
      }
      assert.ok(n <= 6, `${n} waits`);
    })
  );
});

test("the cause of a failure: on the failed call and one line under the linked view's state", async (t) => {
  const RED = "Revisa que este ordenador tenga internet.";
  const casos = [
    { causa: "reloj", texto: "La fecha o la hora de este ordenador no son correctas: revisa su fecha y hora." },
    { causa: "certificado", texto: "La conexión segura con Vantel no es válida: la red del local puede estar interceptándola." },
    { causa: "nombre", texto: "No se encuentra la dirección de Vantel: revisa internet en este ordenador." },
    { causa: "proxy_clave", texto: "El proxy de la red pide usuario y contraseña." },
    { causa: "proxy_caido", texto: "No se puede llegar al proxy de la red." },
    { causa: "cortada", texto: RED },
    { causa: "red", texto: RED },
    { causa: undefined, texto: RED, como: "red" },
    { causa: "toString", texto: RED, como: "red" },
    { causa: 7, texto: RED, como: "red" },
  ];
  for (const caso of casos) {
    await t.test(String(caso.causa), () =>
      conEnlazada(async (h) => {
        const llamada = h.pagina.api("/codigo?solicitud=x");
        h.peticiones.at(-1).fallar(caso.causa);
        const e = await llamada.catch((x) => x);
        assert.equal(e.causa, caso.como || caso.causa);
        assert.equal(e.status, undefined);

        h.pendiente("/espera").fallar(caso.causa);
        await h.flush();
        assert.equal(h.texto(".estado"), "Sin conexión. Reintentando…");
        assert.equal(h.texto(".causa"), caso.texto);
        await hastaPeticion(h, "/espera");
        await h.espera({});
        assert.equal(h.$(".causa"), null, "gone once connected");
      })
    );
  }
  await t.test("a refusal names the service and carries no cause", () =>
    conEnlazada(async (h) => {
      h.pendiente("/espera").responder(500, {});
      await h.flush();
      assert.equal(h.texto(".causa"), "Vantel no responde ahora mismo.");
    })
  );
});

test("network events: gone drops the held wait at once, back sends it at once; junk changes nothing", async () => {
  await conEnlazada(async (h) => {
    await h.espera({});
    const retenida = h.pendiente("/espera");
    await h.avisarRed({ disponible: false });
    assert.equal(retenida.estado, "abortada");
    assert.equal(h.texto(".estado"), "Sin conexión. Reintentando…");
    assert.equal(h.texto(".causa"), "Revisa que este ordenador tenga internet.");
    // the back-off runs while the network is away, and its failures are put down to that (an
    // unresolved name included); it comes back in the longest pause
    for (let i = 0; i < 5; i++) {
      await hastaPeticion(h, "/espera");
      h.pendiente("/espera").fallar("nombre");
      await h.flush();
    }
    assert.equal(h.texto(".causa"), "Revisa que este ordenador tenga internet.");
    await h.avanzar(1000);
    const latidos = h.enviadas("/latido").length;
    await h.avisarRed({ disponible: true });
    assert.equal(h.pendientes("/espera").length, 1, "the wait goes out at once");
    assert.equal(h.enviadas("/latido").length, latidos + 1, "so does a heartbeat");
    await h.espera({});
    assert.equal(h.texto(".estado"), "Conectado a Vantel");

    const registros = h.registros.length;
    for (const junk of [null, undefined, "no", 5, {}, { disponible: "false" }, { disponible: null }, []]) {
      await h.avisarRed(junk);
    }
    for (const fn of h.oyentes["red:estado"]) fn(null);
    await h.flush();
    assert.equal(h.pendiente("/espera").estado, "pendiente", "the held wait stays");
    assert.equal(h.texto(".estado"), "Conectado a Vantel");
    assert.equal(h.registros.length - registros, 1, "logged once");
  });
});

test("a network back cuts the code's retry short", () =>
  conEnlazada(async (h) => {
    await h.espera({ solicitudes: [ANA] });
    h.pendiente("/codigo").fallar("red");
    await h.flush();
    await h.avanzar(500);
    await h.avisarRed({ disponible: true });
    assert.equal(h.pendiente("/codigo").ruta, "/codigo?solicitud=a");
  }));

test("a PIN whose time is up leaves the screen within 1 s; her name stays and says what comes", async (t) => {
  const CODIGO = { pin: "123456", ventana: 1, cambia_en_ms: 7000 };
  const casos = [
    { nombre: "renewal unanswered", fin: null, lineas: ["Código nuevo en camino…"] },
    {
      nombre: "renewal refused 503",
      fin: (p) => p.responder(503, {}),
      lineas: ["Código nuevo en camino…", "Sin conexión. Reintentando…", "Vantel no responde ahora mismo."],
    },
    {
      nombre: "renewal failed on the clock",
      fin: (p) => p.fallar("reloj"),
      lineas: ["Código nuevo en camino…", "Sin conexión. Reintentando…",
        "La fecha o la hora de este ordenador no son correctas: revisa su fecha y hora."],
    },
  ];
  for (const caso of casos) {
    await t.test(caso.nombre, () =>
      conEnlazada(async (h) => {
        await h.espera({ solicitudes: [ANA] });
        await h.codigo(CODIGO);
        await h.avanzar(7300);
        const renovacion = h.pendiente("/codigo");
        if (caso.fin) caso.fin(renovacion);
        await h.flush();
        assert.equal(digitos(h), "123456", "up to its time and a moment more");
        await h.avanzar(700);
        assert.equal(h.$(".pin"), null, "no PIN 7.7 s after a 7 s code");
        assert.equal(h.texto(".pop-nombre strong"), "Ana");
        assert.deepEqual(h.$$("#zona p").map((p) => p.textContent), caso.lineas);
        assert.equal(h.enCodigo(), true);
        // the next code shows as soon as it arrives
        await hastaPeticion(h, "/codigo", 4000);
        await h.codigo({ pin: "654321", ventana: 2, cambia_en_ms: 30000 });
        assert.equal(digitos(h), "654321");
        assert.equal(h.$(".tarde"), null);
      })
    );
  }
  await t.test("a renewal that comes in time never blanks it", () =>
    conEnlazada(async (h) => {
      await h.espera({ solicitudes: [ANA] });
      await h.codigo(CODIGO);
      await h.avanzar(7300);
      await h.avanzar(300);
      await h.codigo({ pin: "654321", ventana: 2, cambia_en_ms: 30000 });
      await h.avanzar(500);
      assert.equal(digitos(h), "654321");
      assert.ok(!lineas(h).some((l) => /vencido/.test(l)));
    })
  );
  await t.test("the network going while she waits says so", () =>
    conEnlazada(async (h) => {
      await h.espera({ solicitudes: [ANA] });
      await h.codigo(CODIGO);
      await h.avanzar(8000);
      assert.deepEqual(h.$$("#zona p").map((p) => p.textContent), ["Código nuevo en camino…"]);
      await h.avisarRed({ disponible: false });
      assert.deepEqual(h.$$("#zona p").map((p) => p.textContent),
        ["Código nuevo en camino…", "Sin conexión. Reintentando…", "Revisa que este ordenador tenga internet."]);
    })
  );
});

test("the countdown and the hold run on the monotonic clock: a wall-clock jump leaves them going", async (t) => {
  for (const salto of [3600000, -3600000, 2 * 365 * 86400000]) {
    await t.test(`jump ${salto} ms`, () =>
      conEnlazada(async (h) => {
        await h.espera({ solicitudes: [ANA] });
        await h.codigo({ pin: "123456", ventana: 1, cambia_en_ms: 20000 });
        await h.avanzar(5000);
        assert.equal(h.texto("#segundos"), "15");
        h.reloj.setSystemTime(h.ahora() + salto);
        await h.avanzar(1000);
        assert.equal(h.texto("#segundos"), "14");
        assert.equal(digitos(h), "123456");
        // the clock-in's hold too
        await h.espera({ solicitudes: [solicitud("b", "Bea")], fichadas: [{ id: "a", name: "Ana" }] });
        h.reloj.setSystemTime(h.ahora() + salto);
        await h.avanzar(1899);
        assert.equal(h.pendientes("/codigo").length, 0);
        await h.avanzar(1);
        assert.equal(h.pendiente("/codigo").ruta, "/codigo?solicitud=b");
      })
    );
  }
});

test("a long list: 200 requests held, the query bounded, a 414 sends the wait without the list", async (t) => {
  const muchas = (n, largo = 36) =>
    Array.from({ length: n }, (_, i) => solicitud(String(i).padStart(largo, "0"), "E" + i));
  await t.test("past 200 the rest are left out and logged once", () =>
    conEnlazada(async (h) => {
      await h.espera({ solicitudes: muchas(250, 3) });
      assert.equal(h.texto(".cifra"), "200");
      await h.espera({ solicitudes: muchas(260, 3) });
      assert.equal(lineas(h).filter((l) => /más allá de 200/.test(l)).length, 1);
      assert.equal(decodeURIComponent(h.pendiente("/espera").ruta.split("tengo=")[1]).split(",").length, 200);
    })
  );
  await t.test("a query past 2 KB goes without the list and the answer is the whole list", () =>
    conEnlazada(async (h) => {
      await h.espera({ solicitudes: muchas(60) }); // 60 × 36 characters and the commas
      assert.equal(h.pendiente("/espera").ruta, "/espera");
      await h.espera({ solicitudes: [ANA] });
      assert.equal(h.pendiente("/espera").ruta, "/espera?tengo=a");
      assert.equal(h.texto(".cifra"), "1");
    })
  );
  await t.test("after a 414 the list leaves the query at once, and stays out at that length", () =>
    conEnlazada(async (h) => {
      await h.espera({ solicitudes: muchas(20) });
      const larga = h.pendiente("/espera").ruta;
      assert.ok(larga.startsWith("/espera?tengo="));
      await h.responder("/espera", 414, {});
      assert.equal(h.pendiente("/espera").ruta, "/espera", "at once, without the list");
      assert.equal(h.texto(".estado"), "Mostrando código");
      await h.espera({ solicitudes: muchas(20) });
      assert.equal(h.pendiente("/espera").ruta, "/espera");
      await h.espera({ solicitudes: [ANA] });
      assert.equal(h.pendiente("/espera").ruta, "/espera?tengo=a");
    })
  );
});

test("waits answered at once with nothing new are paced to one every 2 s until one is held", () =>
  conEnlazada(async (h) => {
    const lista = { solicitudes: [ANA] };
    await h.espera(lista); // something new: the list
    for (let i = 0; i < 3; i++) {
      assert.equal(h.pendientes("/espera").length, 1, `answer ${i} at once`);
      await h.espera(lista);
    }
    assert.equal(h.pendientes("/espera").length, 0);
    assert.equal(await hastaPeticion(h, "/espera"), 2000);
    await h.espera(lista);
    assert.equal(await hastaPeticion(h, "/espera"), 2000, "still paced");
    // something new that comes at once is taken, and the waits stay paced
    await h.espera({ solicitudes: [] });
    assert.equal(h.texto(".cifra"), "0");
    assert.equal(await hastaPeticion(h, "/espera"), 2000);
    // held again: paced no more
    await h.avanzar(20000);
    await h.espera({ solicitudes: [] });
    for (let i = 0; i < 2; i++) await h.espera({ solicitudes: [] });
    assert.equal(h.pendientes("/espera").length, 1, "two quick answers after a held one are not paced");
  }));

test("the queue's modes: an unknown move is logged and made; a mode holds only what it owns", () =>
  conEnlazada(async (h) => {
    await h.espera({ solicitudes: [ANA] });
    await h.codigo({ pin: "123456", ventana: 1, cambia_en_ms: 20000 });
    assert.equal(h.modo(), "codigo");
    h.pagina.ponerModo("prueba");
    assert.equal(h.modo(), "prueba");
    assert.ok(lineas(h).includes("fallo de la página en modo (RangeError)"));
    h.pagina.ponerModo("libre");
    assert.equal(h.pagina.est.actual, null);
    assert.equal(h.pagina.est.codigo, null);
    assert.equal(h.pagina.timers.timer, null, "no renewal left behind");
    h.pagina.ponerModo("nada");
    assert.equal(h.modo(), "libre");
    h.avisos.length = 0;
  }));
