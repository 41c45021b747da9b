"use strict";
// The request queue: who is served, code renewal, retries, celebrations, the
// test window and closing.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { conEnlazada, solicitud, mismos } = require("./harness");

const ANA = solicitud("a", "Ana");
const BEA = solicitud("b", "Bea");
const CRIS = solicitud("c", "Cris");
const CODIGO = { pin: "123456", ventana: 1, cambia_en_ms: 20000 };

const nombreEnPantalla = (h) => h.texto(".pop-nombre strong");
const digitosDe = (h) => h.$$(".pin span").map((s) => s.textContent).join("");

test("the first visible request is served and its code shown in code mode", () =>
  conEnlazada(async (h) => {
    await h.espera({ solicitudes: [ANA, BEA] });
    assert.equal(h.texto(".cifra"), "2", "linked view repainted with the list");
    assert.equal(h.pendiente("/codigo").ruta, "/codigo?solicitud=a");
    assert.equal(h.enCodigo(), false, "nothing shown before the code arrives");
    await h.codigo(CODIGO);
    assert.equal(h.enCodigo(), true);
    assert.ok(h.document.body.classList.contains("en-codigo"));
    assert.equal(nombreEnPantalla(h), "Ana");
    assert.equal(h.texto("#siguientes"), "Después: Bea");
    assert.deepEqual(h.invocados("mostrar_popup").map((l) => l.args), [{ enfocar: true }]);
    // the countdown runs from the code's arrival
    await h.avanzar(1000);
    assert.equal(h.texto("#segundos"), "19");
  }));

test("the current request keeps its place when a newer one is listed ahead of it", () =>
  conEnlazada(async (h) => {
    await h.espera({ solicitudes: [ANA] });
    await h.codigo(CODIGO);
    const digitos = h.$$(".pin span");
    await h.espera({ solicitudes: [BEA, { ...ANA, empleada: { name: "Ana Ruiz", color_hex: "#112233" } }] });
    assert.equal(h.pendientes("/codigo").length, 0, "no new fetch");
    assert.equal(nombreEnPantalla(h), "Ana");
    assert.equal(h.texto("#siguientes"), "Después: Bea");
    assert.ok(mismos(h.$$(".pin span"), digitos), "digits not replayed");
    // when Ana is gone, the first visible one is served
    await h.espera({ solicitudes: [CRIS, BEA] });
    assert.equal(h.pendiente("/codigo").ruta, "/codigo?solicitud=c");
    assert.equal(nombreEnPantalla(h), "Ana", "the display stays until the next code");
    await h.codigo({ pin: 1, ventana: 1, cambia_en_ms: 20000 });
    assert.equal(nombreEnPantalla(h), "Cris");
  }));

test("a 404 dismisses the request and serves the next one 400 ms later; it stays dismissed while listed", () =>
  conEnlazada(async (h) => {
    await h.espera({ solicitudes: [ANA, BEA] });
    await h.responder("/codigo", 404, {});
    await h.avanzar(399);
    assert.equal(h.pendientes("/codigo").length, 0, "requests that turn out gone are not asked at full speed");
    await h.avanzar(1);
    assert.equal(h.pendiente("/codigo").ruta, "/codigo?solicitud=b");
    await h.codigo(CODIGO);
    assert.equal(nombreEnPantalla(h), "Bea");
    assert.equal(h.texto("#siguientes"), "", "a dismissed request is not listed as next");
    assert.equal(h.$("#siguientes").hidden, true);
    // Bea is done; Ana is still listed but dismissed: code mode ends after the hold
    await h.espera({ solicitudes: [ANA], fichadas: [{ id: "b", name: "Bea" }] });
    await h.avanzar(1900);
    assert.equal(h.enCodigo(), false);
    assert.equal(h.enviadas("/codigo?solicitud=a").length, 1);
    // dropped from a list, then listed again: served again
    await h.espera({ solicitudes: [] });
    await h.espera({ solicitudes: [ANA] });
    assert.equal(h.pendiente("/codigo").ruta, "/codigo?solicitud=a");
  }));

test("a first code that keeps failing leaves the linked view and is asked every 3 s", () =>
  conEnlazada(async (h) => {
    await h.espera({ solicitudes: [ANA] });
    const vista = h.$("section.principal");
    for (const fallar of [(p) => p.responder(500, {}), (p) => p.fallar(), (p) => p.responder(403, { error: "x" })]) {
      fallar(h.pendiente("/codigo"));
      await h.flush();
      await h.avanzar(2999);
      assert.equal(h.pendientes("/codigo").length, 0);
      await h.avanzar(1);
      assert.equal(h.pendiente("/codigo").ruta, "/codigo?solicitud=a");
    }
    assert.equal(h.$("section.principal"), vista, "linked view still on screen");
    assert.equal(h.invocados("mostrar_popup").length, 0);
    assert.equal(h.invocados("guardar_token").length, 0, "still linked");
    assert.equal(h.pendiente("/codigo").headers.Authorization, "Bearer tok-1");
  }));

test("renewal timing follows the code answer", async (t) => {
  const casos = [
    { nombre: "cambia_en_ms 12000", codigo: { pin: "1", ventana: 1, cambia_en_ms: 12000, caduca_en_s: 99 }, tras: 12300 },
    { nombre: "caduca_en_s 30", codigo: { pin: "1", ventana: 1, cambia_en_ms: null, caduca_en_s: 30 }, tras: 30300 },
    { nombre: "no timing at all", codigo: { pin: "1", ventana: 1 }, tras: 30300 },
    { nombre: "timing not a number", codigo: { pin: "1", cambia_en_ms: "pronto" }, tras: 30300 },
    { nombre: "cambia_en_ms over a period", codigo: { pin: "1", ventana: 1, cambia_en_ms: 45000 }, tras: 45300 },
    // days: past what a timer holds, it would fire at once, again and again
    { nombre: "cambia_en_ms of days", codigo: { pin: "1", ventana: 1, cambia_en_ms: 3e9 }, tras: 300300 },
    { nombre: "caduca_en_s of days", codigo: { pin: "1", ventana: 1, caduca_en_s: 3e6 }, tras: 300300 },
    // a code already over counts as one second: asked again at once, each answer would raise
    // and focus the window a few times a second
    { nombre: "cambia_en_ms 0", codigo: { pin: "1", ventana: 1, cambia_en_ms: 0 }, tras: 1300 },
    { nombre: "cambia_en_ms -0", codigo: '{"pin":"1","ventana":1,"cambia_en_ms":-0}', tras: 1300 },
    { nombre: "cambia_en_ms 1e-300", codigo: { pin: "1", ventana: 1, cambia_en_ms: 1e-300 }, tras: 1300 },
    { nombre: "cambia_en_ms negative", codigo: { pin: "1", ventana: 1, cambia_en_ms: -5000, caduca_en_s: 30 }, tras: 1300 },
    { nombre: "cambia_en_ms 999", codigo: { pin: "1", ventana: 1, cambia_en_ms: 999 }, tras: 1300 },
    { nombre: "cambia_en_ms 1001", codigo: { pin: "1", ventana: 1, cambia_en_ms: 1001 }, tras: 1301 },
    { nombre: "caduca_en_s 0", codigo: { pin: "1", ventana: 1, cambia_en_ms: null, caduca_en_s: 0 }, tras: 1300 },
    { nombre: "caduca_en_s 0.5", codigo: { pin: "1", ventana: 1, caduca_en_s: 0.5 }, tras: 1300 },
  ];
  for (const caso of casos) {
    await t.test(caso.nombre, () =>
      conEnlazada(async (h) => {
        await h.espera({ solicitudes: [ANA] });
        let soltar;
        h.comandos.mostrar_popup = () => new Promise((r) => (soltar = r));
        await h.codigo(caso.codigo);
        await h.avanzar(500); // the window command takes a while
        soltar(null);
        await h.flush();
        const desde = h.ahora();
        await h.avanzar(caso.tras - 1);
        assert.equal(h.pendientes("/codigo").length, 0, "not asked before its time");
        assert.equal(h.enviadas("/codigo").length, 1);
        await h.avanzar(1);
        assert.equal(h.pendientes("/codigo").length, 1);
        assert.equal(h.ahora() - desde, caso.tras);
        // the renewal keeps the display; a new window number replaces the digits
        const zona = h.$("#zona .pin");
        await h.codigo({ pin: "654321", ventana: 2, cambia_en_ms: 30000 });
        assert.notEqual(h.$("#zona .pin"), zona);
        assert.equal(h.$(".pin").getAttribute("aria-label"), "PIN 6 5 4 3 2 1");
        assert.equal(h.invocados("mostrar_popup").length, 2, "raised again with every code");
      })
    );
  }
});

test("a clock-in is celebrated once, only for the current request, then the hold runs 1900 ms", () =>
  conEnlazada(async (h) => {
    await h.espera({ solicitudes: [ANA, BEA] });
    await h.codigo(CODIGO);
    // reported for someone else: nothing
    await h.espera({ solicitudes: [ANA, BEA], fichadas: [{ id: "b", name: "Bea" }] });
    assert.equal(nombreEnPantalla(h), "Ana");
    assert.equal(h.$(".hecho"), null);

    await h.espera({ solicitudes: [BEA], fichadas: [{ id: "a", name: "Ana <b>López</b>" }] });
    const inicio = h.ahora();
    assert.equal(h.texto(".hecho h2"), "¡Fichaje hecho!");
    assert.equal(h.texto(".hecho p"), "Ana <b>López</b>");
    assert.equal(h.$(".hecho p b"), null);
    assert.equal(h.$(".popup").getAttribute("role"), "status");
    assert.equal(h.modo(), "hecho");
    assert.ok(h.registros.some((r) => r.texto === "solicitud a fichada"));
    // the same clock-in reported again during the hold: no second celebration, hold unchanged
    await h.avanzar(1000);
    await h.espera({ solicitudes: [BEA], fichadas: [{ id: "a", name: "Ana" }] });
    await h.avanzar(899);
    assert.equal(h.pendientes("/codigo").length, 0, "no code during the hold");
    await h.avanzar(1);
    assert.equal(h.ahora() - inicio, 1900);
    assert.equal(h.pendiente("/codigo").ruta, "/codigo?solicitud=b");
    assert.ok(h.$(".hecho"), "confirmation stays until the next code");
    await h.codigo(CODIGO);
    assert.equal(nombreEnPantalla(h), "Bea");
    // Ana listed again with her old clock-in: served, never celebrated again
    await h.espera({ solicitudes: [BEA, ANA], fichadas: [{ id: "a", name: "Ana" }] });
    assert.equal(nombreEnPantalla(h), "Bea");
    assert.equal(h.$(".hecho"), null);
  }));

test("a request still listed after its clock-in is served again but not celebrated again", () =>
  conEnlazada(async (h) => {
    await h.espera({ solicitudes: [ANA] });
    await h.codigo(CODIGO);
    const hecha = { solicitudes: [ANA], fichadas: [{ id: "a", name: "Ana" }] };
    await h.espera(hecha);
    assert.ok(h.$(".hecho"));
    await h.avanzar(1900);
    assert.equal(h.pendiente("/codigo").ruta, "/codigo?solicitud=a");
    await h.codigo({ pin: "222222", ventana: 2, cambia_en_ms: 20000 });
    await h.espera(hecha);
    assert.equal(h.$(".hecho"), null);
    assert.equal(digitosDe(h), "222222");
    assert.equal(h.modo(), "codigo");
    await h.avanzar(20300);
    assert.equal(h.pendiente("/codigo").ruta, "/codigo?solicitud=a", "her code is renewed");
  }));

test("a clock-in reported while the window command of its code is still running", () =>
  conEnlazada(async (h) => {
    await h.espera({ solicitudes: [ANA] });
    let soltar;
    h.comandos.mostrar_popup = () => new Promise((r) => (soltar = r));
    await h.codigo(CODIGO);
    await h.espera({ fichadas: [{ id: "a", name: "Ana" }] });
    assert.ok(h.$(".hecho"));
    soltar(null); // the late return must not take the hold's timer slot
    await h.flush();
    await h.avanzar(1900);
    assert.equal(h.enCodigo(), false);
    assert.equal(h.invocados("ocultar_popup").length, 1);
    await h.avanzar(60000);
    assert.equal(h.enviadas("/codigo").length, 1, "no renewal for a finished request");
  }));

test("with no one left, code mode ends 1900 ms after the confirmation", () =>
  conEnlazada(async (h) => {
    await h.espera({ solicitudes: [ANA] });
    await h.codigo(CODIGO);
    await h.espera({ fichadas: [{ id: "a", name: "Ana" }] });
    await h.avanzar(1899);
    assert.equal(h.invocados("ocultar_popup").length, 0);
    assert.equal(h.enCodigo(), true);
    await h.avanzar(1);
    assert.equal(h.invocados("ocultar_popup").length, 1);
    assert.equal(h.enCodigo(), false);
    assert.ok(!h.document.body.classList.contains("en-codigo"));
    assert.ok(h.$("section.principal"), "linked view painted for next time");
    assert.equal(h.texto(".cifra"), "0");
  }));

test("Escape during the confirmation fades it out; the hold still runs to its end", () =>
  conEnlazada(async (h) => {
    await h.espera({ solicitudes: [ANA] });
    await h.codigo(CODIGO);
    await h.espera({ solicitudes: [BEA], fichadas: [{ id: "a", name: "Ana" }] });
    h.tecla("Escape");
    assert.ok(h.$(".popup").classList.contains("sale"));
    await h.avanzar(1899);
    assert.equal(h.pendientes("/codigo").length, 0);
    await h.avanzar(1);
    assert.equal(h.pendiente("/codigo").ruta, "/codigo?solicitud=b");
  }));

test("a request withdrawn with no one left ends code mode at once", () =>
  conEnlazada(async (h) => {
    await h.espera({ solicitudes: [ANA] });
    await h.codigo(CODIGO);
    await h.espera({ solicitudes: [] });
    assert.equal(h.enCodigo(), false);
    assert.equal(h.invocados("ocultar_popup").length, 1);
    await h.avanzar(60000);
    assert.equal(h.enviadas("/codigo").length, 1, "renewal cancelled");
  }));

test("the test window", async (t) => {
  await t.test("shows a six-digit PIN and closes itself after 10 s", () =>
    conEnlazada(async (h) => {
      h.clic("#probar");
      await h.flush();
      assert.equal(h.modo(), "prueba");
      assert.equal(nombreEnPantalla(h), "Prueba");
      const pin = h.$$(".pin span").map((s) => s.textContent).join("");
      assert.match(pin, /^[1-9][0-9]{5}$/);
      assert.ok(Number(pin) >= 100000 && Number(pin) <= 999999);
      assert.equal(h.$(".avatar").getAttribute("style"), "background: #5c4fe6");
      assert.deepEqual(h.invocados("mostrar_popup").map((l) => l.args), [{ enfocar: true }]);
      assert.equal(h.enviadas("/codigo").length, 0);
      await h.avanzar(9999);
      assert.equal(h.enCodigo(), true);
      await h.avanzar(1);
      assert.equal(h.enCodigo(), false);
      assert.equal(h.invocados("ocultar_popup").length, 1);
      assert.equal(h.modo(), "libre");
    }));

  await t.test("is ignored while a real request is current, even before its first code", () =>
    conEnlazada(async (h) => {
      await h.espera({ solicitudes: [ANA] });
      h.clic("#probar");
      await h.flush();
      assert.equal(h.modo(), "pidiendo");
      assert.equal(h.enCodigo(), false);
      assert.equal(h.invocados("mostrar_popup").length, 0);
      assert.equal(h.pendiente("/codigo").ruta, "/codigo?solicitud=a");
    }));

  await t.test("ends when a request arrives; the real code replaces the test display", () =>
    conEnlazada(async (h) => {
      h.clic("#probar");
      await h.flush();
      await h.espera({ solicitudes: [] });
      assert.equal(h.modo(), "prueba", "an empty list does not end it");
      await h.espera({ solicitudes: [ANA] });
      assert.equal(h.modo(), "pidiendo");
      assert.equal(h.pendiente("/codigo").ruta, "/codigo?solicitud=a");
      assert.equal(nombreEnPantalla(h), "Prueba", "test display stays meanwhile");
      await h.avanzar(10000); // the test timer was cancelled
      assert.equal(h.invocados("ocultar_popup").length, 0);
      await h.codigo(CODIGO);
      assert.equal(nombreEnPantalla(h), "Ana");
    }));

  await t.test("the close button ends it 180 ms after the display starts fading", () =>
    conEnlazada(async (h) => {
      h.clic("#probar");
      await h.flush();
      h.clic("#cerrar");
      assert.ok(h.$(".popup").classList.contains("sale"));
      await h.avanzar(179);
      assert.equal(h.enCodigo(), true);
      await h.avanzar(1);
      assert.equal(h.enCodigo(), false);
      assert.equal(h.modo(), "libre");
      assert.equal(h.invocados("ocultar_popup").length, 1);
    }));
});

test("closing a real request dismisses it 180 ms later and serves the next", async (t) => {
  for (const [nombre, cerrar] of [
    ["close button", (h) => h.clic("#cerrar")],
    ["Escape", (h) => h.tecla("Escape")],
  ]) {
    await t.test(nombre, () =>
      conEnlazada(async (h) => {
        await h.espera({ solicitudes: [ANA, BEA] });
        await h.codigo(CODIGO);
        cerrar(h);
        assert.ok(h.$(".popup").classList.contains("sale"));
        await h.avanzar(100);
        // a wait answer while the display fades only refreshes the next line
        const zona = h.$("#zona");
        await h.espera({ solicitudes: [ANA, BEA, CRIS] });
        assert.ok(h.$(".popup").classList.contains("sale"));
        assert.equal(h.$("#zona"), zona);
        assert.equal(h.texto("#siguientes"), "Después: Bea, Cris");
        await h.avanzar(79);
        assert.equal(h.pendientes("/codigo").length, 0);
        await h.avanzar(1);
        assert.equal(h.pendiente("/codigo").ruta, "/codigo?solicitud=b");
        assert.equal(h.enCodigo(), true, "code mode stays while the next code comes");
        await h.codigo(CODIGO);
        assert.equal(nombreEnPantalla(h), "Bea");
        assert.equal(h.texto("#siguientes"), "Después: Cris", "Ana is dismissed");
        assert.ok(!h.$(".popup").classList.contains("sale"), "built whole");
      })
    );
  }
});

test("an unlinking forced by 401 drops whatever code call is still in flight", async (t) => {
  for (const [nombre, tarde] of [
    ["late 401", (p) => p.responder(401, { error: "otra" })],
    ["late code", (p) => p.responder(200, CODIGO)],
  ]) {
    await t.test(nombre, () =>
      conEnlazada(async (h) => {
        await h.espera({ solicitudes: [ANA] });
        const vuelo = h.pendiente("/codigo");
        await h.responder("/espera", 401, { error: "Token revocado" });
        assert.equal(h.texto("#error"), "Token revocado");
        tarde(vuelo);
        await h.flush();
        await h.avanzar(60000);
        assert.equal(h.invocados("mostrar_principal").length, 1);
        assert.equal(h.invocados("guardar_token").length, 1);
        assert.equal(h.invocados("mostrar_popup").length, 0);
        assert.equal(h.texto("#error"), "Token revocado");
        assert.equal(h.enCodigo(), false);
      })
    );
  }
});

test("a 401 on the current request's code unlinks with its message", () =>
  conEnlazada(async (h) => {
    await h.espera({ solicitudes: [ANA] });
    await h.codigo(CODIGO);
    await h.avanzar(20300);
    await h.responder("/codigo", 401, { error: "Sesión caducada" });
    assert.equal(h.enCodigo(), false);
    assert.equal(h.invocados("ocultar_popup").length, 1);
    assert.ok(h.$("#form-enlace"));
    assert.equal(h.texto("#error"), "Sesión caducada");
    assert.equal(h.invocados("mostrar_principal").length, 1);
  }));

test("closing the test window as a real request arrives keeps her code", async (t) => {
  // ms after the close press at which her request, then her code, arrive
  const casos = [
    { nombre: "code after the close step", solicitud: 100, codigo: 400 },
    { nombre: "code within the fade", solicitud: 50, codigo: 120 },
  ];
  for (const caso of casos) {
    await t.test(caso.nombre, () =>
      conEnlazada(async (h) => {
        h.clic("#probar");
        await h.flush();
        h.clic("#cerrar");
        await h.avanzar(caso.solicitud);
        await h.espera({ solicitudes: [ANA] });
        await h.avanzar(caso.codigo - caso.solicitud);
        await h.codigo(CODIGO);
        await h.avanzar(400);
        assert.equal(h.modo(), "codigo");
        assert.equal(h.enCodigo(), true);
        assert.equal(nombreEnPantalla(h), "Ana");
        assert.ok(!h.$(".popup").classList.contains("sale"));
        assert.equal(h.invocados("ocultar_popup").length, 0);
      })
    );
  }
});

test("a real request that ends the test while her code fails takes the test display down", () =>
  conEnlazada(async (h) => {
    h.clic("#probar");
    await h.flush();
    await h.espera({ solicitudes: [ANA] });
    assert.equal(nombreEnPantalla(h), "Prueba");
    await h.responder("/codigo", 500, {});
    assert.equal(h.enCodigo(), false);
    assert.equal(h.invocados("ocultar_popup").length, 1);
    assert.ok(h.$("section.principal"), "linked view");
    await h.avanzar(3000);
    await h.codigo(CODIGO);
    assert.equal(h.enCodigo(), true);
    assert.equal(nombreEnPantalla(h), "Ana");
  }));
