"use strict";
// The linked screen: heartbeat, wait, back-off, unlinking, generations and the
// linked view.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { conPagina, conEnlazada, solicitud, INFO } = require("./harness");

test("failed waits back off 2, 4, 8, 16, 30, 30 s and one success resets it", async () => {
  await conEnlazada(async (h) => {
    const pausas = [];
    for (let i = 0; i < 6; i++) {
      const p = h.pendiente("/espera");
      (i % 2 ? p.responder.bind(p, 500, {}) : p.fallar.bind(p))();
      await h.flush();
      if (i === 0) {
        assert.equal(h.texto(".estado"), "Sin conexión. Reintentando…");
        assert.equal(h.invocados("guardar_token").length, 0, "a failed wait does not unlink");
      }
      const desde = h.ahora();
      while (h.pendientes("/espera").length === 0) await h.avanzar(500);
      pausas.push(h.ahora() - desde);
    }
    assert.deepEqual(pausas, [2000, 4000, 8000, 16000, 30000, 30000]);

    await h.espera({});
    assert.equal(h.texto(".estado"), "Conectado a Vantel");
    h.pendiente("/espera").responder(404, {});
    await h.flush();
    await h.avanzar(1999);
    assert.equal(h.pendientes("/espera").length, 0);
    await h.avanzar(1);
    assert.equal(h.pendientes("/espera").length, 1, "back to 2000 ms after a success");
  });
});

test("heartbeat: once a minute, names replaced whole, codes flag, failures only disconnect", async () => {
  await conEnlazada({ latido: null }, async (h) => {
    assert.equal(h.texto(".estado"), "Conectando…");
    assert.equal(h.texto("h2"), "Tienda Centro", "stored names shown before the first beat");
    h.pendiente("/latido").responder(200, { local: { name: "Nueva" }, codigo_pc_activo: false });
    await h.flush();
    assert.equal(h.texto("h2"), "Nueva");
    assert.equal(h.texto(".sub"), "");
    assert.deepEqual(JSON.parse(h.window.localStorage.getItem("vantel-pantalla")), { local: { name: "Nueva" } });
    assert.ok(h.$(".nota").classList.contains("alerta"));
    assert.equal(
      h.texto(".nota"),
      "La dueña aún no ha activado «Código del ordenador» en los ajustes de fichaje: nadie podrá pedir códigos."
    );

    await h.avanzar(59999);
    assert.equal(h.pendientes("/latido").length, 0);
    await h.avanzar(1);
    h.pendiente("/latido").responder(500, {});
    await h.flush();
    assert.equal(h.texto(".estado"), "Sin conexión. Reintentando…");
    assert.equal(h.invocados("guardar_token").length, 0, "still linked");

    await h.avanzar(60000);
    h.pendiente("/latido").responder(200, { local: { name: "Nueva" } }); // no flag: active
    await h.flush();
    assert.ok(!h.$(".nota").classList.contains("alerta"));
    assert.equal(h.texto(".estado"), "Conectado a Vantel");

    // a beat repaints even when already connected
    const vista = h.$("section.principal");
    await h.avanzar(60000);
    h.pendiente("/latido").responder(200, { local: { name: "Nueva" } });
    await h.flush();
    assert.notEqual(h.$("section.principal"), vista);
  });
});

test("a 401 from the heartbeat or the wait unlinks with its message and raises the window", async (t) => {
  const casos = [
    { nombre: "heartbeat", ruta: "/latido", cuerpo: { error: "Pantalla eliminada" }, msg: "Pantalla eliminada" },
    { nombre: "wait", ruta: "/espera", cuerpo: "no json", msg: "Error 401" },
  ];
  for (const caso of casos) {
    await t.test(caso.nombre, async () => {
      await conEnlazada({ latido: null }, async (h) => {
        // the other loop's call stays in flight
        await h.responder(caso.ruta, 401, caso.cuerpo);
        assert.ok(h.$("#form-enlace"), "pairing view");
        assert.equal(h.texto("#error"), caso.msg);
        assert.ok(!h.$("#codigo").classList.contains("mal"), "no shake for an unlinking reason");
        assert.ok(h.$("section.principal").classList.contains("aparece"));
        assert.deepEqual(h.invocados("guardar_token").map((l) => l.args), [{ token: null }]);
        assert.equal(h.invocados("mostrar_principal").length, 1);
        assert.equal(h.enviadas("/desenlazar").length, 0, "no unlink call when the service unlinked");
        assert.equal(h.window.localStorage.getItem("vantel-pantalla"), null);
        // the other loop's late answer is dropped
        for (const p of h.peticiones.filter((x) => x.pendiente)) p.responder(401, { error: "otra vez" });
        await h.avanzar(120000);
        assert.equal(h.invocados("mostrar_principal").length, 1);
        assert.equal(h.texto("#error"), caso.msg);
        assert.equal(h.peticiones.filter((p) => p.pendiente).length, 0, "no loop left");
      });
    });
  }
});

test("the unlink button: arms, disarms after 4 s, unlinks on a second press; late answers are dropped", async () => {
  await conEnlazada(async (h) => {
    h.latido = null; // the next heartbeat stays in flight across the unlinking
    h.clic("#desenlazar");
    assert.equal(h.texto("#desenlazar"), "¿Seguro? Pulsa otra vez");
    assert.ok(h.$("#desenlazar").classList.contains("peligro"));
    await h.avanzar(3999);
    assert.equal(h.texto("#desenlazar"), "¿Seguro? Pulsa otra vez");
    await h.avanzar(1);
    assert.equal(h.texto("#desenlazar"), "Desenlazar");
    assert.ok(!h.$("#desenlazar").classList.contains("peligro"));
    assert.equal(h.enviadas("/desenlazar").length, 0);

    await h.espera({ solicitudes: [solicitud("a", "Ana")] }); // a first code on its way
    await h.avanzar(56000);
    h.clic("#desenlazar");
    await h.avanzar(1000);
    const latido = h.pendiente("/latido");
    h.clic("#desenlazar");
    await h.flush();
    const baja = h.pendiente("/desenlazar");
    assert.equal(baja.method, "POST");
    assert.equal(baja.body, "{}");
    assert.equal(baja.headers.Authorization, "Bearer tok-1");
    // the service already refuses the old token: these 401s must change nothing
    h.pendiente("/espera").responder(401, { error: "Token no válido" });
    h.pendiente("/codigo").responder(401, { error: "Token no válido" });
    await h.flush();
    baja.responder(500, {}); // ignored
    await h.flush();
    latido.responder(200, INFO); // dropped: it must not bring the names back
    await h.flush();
    assert.equal(h.window.localStorage.getItem("vantel-pantalla"), null);
    assert.ok(h.$("#form-enlace"));
    assert.equal(h.texto("#error"), "");
    assert.deepEqual(h.invocados("guardar_token").map((l) => l.args), [{ token: null }]);
    assert.equal(h.invocados("mostrar_principal").length, 0);
    assert.equal(h.modo(), "libre");
    await h.avanzar(120000);
    assert.equal(h.peticiones.filter((p) => p.pendiente).length, 0);
    assert.equal(h.invocados("mostrar_principal").length, 0);
  });
});

test("after unlinking and pairing again only the new generation acts", async () => {
  await conEnlazada(async (h) => {
    const vieja = h.pendiente("/espera");
    h.clic("#desenlazar");
    h.clic("#desenlazar");
    await h.flush();
    await h.responder("/desenlazar", 200, {});
    h.$("#codigo").value = "ABCD-1234";
    h.clic("#enlazar");
    await h.flush();
    await h.responder("/enlazar", 200, { token: "tok-2", ...INFO });
    const nueva = h.pendientes("/espera").find((p) => p !== vieja);
    assert.equal(nueva.headers.Authorization, "Bearer tok-2");

    // the old wait answers now: its list is not used and it sends nothing more
    vieja.responder(200, { solicitudes: [solicitud("viejo", "Vieja")] });
    await h.flush();
    assert.equal(h.enviadas("/codigo").length, 0);
    assert.equal(h.texto(".cifra"), "0");
    assert.equal(h.pendientes("/espera").length, 1);

    nueva.responder(200, { solicitudes: [solicitud("n", "Nueva")] });
    await h.flush();
    assert.equal(h.pendiente("/codigo").ruta, "/codigo?solicitud=n");
    assert.equal(h.pendientes("/espera").length, 1, "one wait loop");
    await h.avanzar(60000);
    // one beat at start, one at pairing, one a minute later: the old loop has ended
    assert.equal(h.enviadas("/latido").length, 3);
  });
});

test("status pill and waiting sentence", async (t) => {
  // `n`: requests in a wait answer (none: the wait is still pending); `latido`: the heartbeat's
  // status (none: still pending). The wait's answer connects the screen as a beat does.
  const casos = [
    { n: null, latido: null, pill: ["estado", "Conectando…"], frase: "Cuando una empleada pida un código en Vantel Pro, aparecerá aquí en una ventana encima de todo.", cifra: "cifra" },
    { n: null, latido: 200, pill: ["estado", "Conectado a Vantel"] },
    { n: 0, latido: null, pill: ["estado", "Conectado a Vantel"], cifra: "cifra" },
    { n: 1, latido: 200, pill: ["estado espera", "Mostrando código"], frase: "Una empleada está esperando su código para fichar.", cifra: "cifra activa" },
    { n: 2, latido: null, pill: ["estado espera", "Mostrando código"], frase: "2 empleadas están esperando su código para fichar." },
    { n: 12, latido: 500, pill: ["estado off", "Sin conexión. Reintentando…"], frase: "12 empleadas están esperando su código para fichar." },
    { n: null, latido: 500, pill: ["estado off", "Sin conexión. Reintentando…"] },
  ];
  for (const caso of casos) {
    await t.test(`${caso.n} / ${caso.latido}`, () =>
      conEnlazada({ latido: null }, async (h) => {
        if (caso.n !== null) await h.espera({ solicitudes: Array.from({ length: caso.n }, (_, i) => solicitud("s" + i, "E" + i)) });
        if (caso.latido !== null) await h.responder("/latido", caso.latido, INFO);
        assert.deepEqual([h.$(".estado").className, h.texto(".estado")], caso.pill);
        assert.ok(h.$(".estado .estado-dot"));
        assert.equal(h.texto(".cifra"), String(caso.n || 0));
        if (caso.frase) assert.equal(h.texto(".explicacion p"), caso.frase);
        if (caso.cifra) assert.equal(h.$(".cifra").className, caso.cifra);
      })
    );
  }
});

test("a dismissed request still counts in the view and in tengo", async () => {
  await conEnlazada(async (h) => {
    await h.espera({ solicitudes: [solicitud("a", "Ana")] });
    await h.responder("/codigo", 404, { error: "no" });
    assert.equal(h.enCodigo(), false);
    assert.equal(h.texto(".cifra"), "1");
    assert.equal(h.texto(".estado"), "Mostrando código");
    assert.equal(h.texto(".explicacion p"), "Una empleada está esperando su código para fichar.");
    assert.equal(h.pendiente("/espera").ruta, "/espera?tengo=a");
  });
});

test("the note names where the program lives from the user agent", async (t) => {
  const casos = [
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", "en la barra de menús, arriba a la derecha,"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "en la bandeja del sistema"],
    ["Mozilla/5.0 (X11; LINUX) AppleWebKit", "en la bandeja del sistema"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "junto al reloj de Windows"],
  ];
  for (const [ua, lugar] of casos) {
    await t.test(lugar, async () => {
      await conPagina({ token: "t", ua }, async (h) => {
        assert.equal(
          h.texto(".nota"),
          `Deja el programa abierto: se queda ${lugar} y arranca solo al encender el ordenador.`
        );
        assert.equal(h.$(".nota").className, "nota");
      });
    });
  }
});

test("names in the linked view: defaults, separators and escaping", async (t) => {
  const malo = '<img src=x onerror="window.__hit=1">';
  const casos = [
    { nombre: "no info", info: undefined, h2: "Local", sub: "" },
    { nombre: "screen without organisation", info: { pantalla: { name: "Caja 3" } }, h2: "Local", sub: " · Caja 3" },
    { nombre: "organisation only", info: { org: { name: "Org" }, local: { name: "Sur" } }, h2: "Sur", sub: "Org" },
    { nombre: "stored info that is not JSON", crudo: "{no json", h2: "Local", sub: "" },
    { nombre: "hostile names", info: { org: { name: malo }, local: { name: malo }, pantalla: { name: "a&b" } }, h2: malo, sub: malo + " · a&b" },
  ];
  for (const caso of casos) {
    await t.test(caso.nombre, async () => {
      await conPagina({ token: "t", info: caso.info, infoCruda: caso.crudo, latido: null }, async (h) => {
        assert.equal(h.texto(".tarjeta h2"), caso.h2);
        assert.equal(h.texto(".tarjeta .sub"), caso.sub);
        assert.equal(h.texto(".estado"), "Conectando…");
        assert.equal(h.$$("img").length, 0, "no element from outside text");
        assert.equal(h.window.__hit, undefined);
      });
    });
  }
});

test("an unlinking with no network: shown under way, one at a time, and a later pairing is left alone", async () => {
  await conEnlazada(async (h) => {
    h.clic("#desenlazar");
    h.clic("#desenlazar");
    await h.flush();
    h.pendiente("/desenlazar"); // the service does not answer
    assert.equal(h.texto("#desenlazar"), "Desenlazando…");
    assert.equal(h.$("#desenlazar").disabled, true);
    assert.equal(h.$("#probar").disabled, true);
    assert.equal(h.texto(".estado"), "Desenlazando…");
    // neither the disarm timer nor another press brings the button back
    await h.avanzar(4000);
    assert.equal(h.texto("#desenlazar"), "Desenlazando…");
    h.$("#desenlazar").dispatchEvent(new h.window.MouseEvent("click", { bubbles: true }));
    await h.flush();
    assert.equal(h.enviadas("/desenlazar").length, 1);

    await h.avanzar(11000); // the unlink call's time limit
    assert.ok(h.$("#form-enlace"));
    h.$("#codigo").value = "ABCD-1234";
    h.clic("#enlazar");
    await h.flush();
    await h.responder("/enlazar", 200, { token: "tok-2", ...INFO });
    await h.avanzar(60000);
    assert.equal(h.enviadas("/desenlazar").length, 1);
    assert.deepEqual(h.invocados("guardar_token").map((l) => l.args), [{ token: null }, { token: "tok-2" }]);
    assert.equal(h.enviadas("/latido").at(-1).headers.Authorization, "Bearer tok-2");
    assert.equal(h.texto(".estado"), "Conectado a Vantel");
    assert.equal(h.texto("#desenlazar"), "Desenlazar");
    assert.equal(h.$("#desenlazar").disabled, false);
  });
});
