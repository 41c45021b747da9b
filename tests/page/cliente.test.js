"use strict";
// The service client: what each call sends, how answers and failures come back,
// and its time limits.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { conPagina, conEnlazada, solicitud, BASE, SIN_CONEXION } = require("./harness");

test("each call sends the version header, a body only when given, a token only when held", async () => {
  // Unpaired: the pair call.
  await conPagina({ latido: { org: { name: "O" } } }, async (h) => {
    h.$("#codigo").value = "ABCD-1234";
    h.clic("#enlazar");
    await h.flush();
    const par = h.pendiente("/enlazar");
    assert.equal(par.url, BASE + "/enlazar");
    assert.equal(par.method, "POST");
    assert.deepEqual(par.headers, { "X-Vantel-Pantalla": "0.1.0", "Content-Type": "application/json" });
    assert.equal(par.body, '{"codigo_enlace":"ABCD-1234"}');
    assert.equal(par.repetible, undefined, "a pairing must not be sent twice");
    assert.ok(par.signal, "an abort signal travels with the call");
    par.responder(200, { token: "tok-nuevo", local: { name: "L" } });
    await h.flush();

    // Linked: heartbeat, wait and code.
    const auth = "Bearer tok-nuevo";
    const latido = h.enviadas("/latido")[0];
    assert.equal(latido.method, "POST");
    assert.equal(latido.body, "{}");
    assert.equal(latido.repetible, true, "a beat may go on a kept connection");
    assert.deepEqual(latido.headers, {
      "X-Vantel-Pantalla": "0.1.0",
      "Content-Type": "application/json",
      Authorization: auth,
    });
    const espera = h.pendiente("/espera");
    assert.equal(espera.ruta, "/espera?tengo=");
    assert.equal(espera.method, "GET");
    assert.equal(espera.body, undefined);
    assert.deepEqual(espera.headers, { "X-Vantel-Pantalla": "0.1.0", Authorization: auth });

    await h.espera({ solicitudes: [solicitud("x y/1", "Ana"), solicitud("b,2", "Bea")] });
    const codigo = h.pendiente("/codigo");
    assert.equal(codigo.ruta, "/codigo?solicitud=x%20y%2F1");
    assert.equal(codigo.body, undefined);
    assert.deepEqual(codigo.headers, { "X-Vantel-Pantalla": "0.1.0", Authorization: auth });
    // held ids joined by "," and then percent-encoded as one value
    assert.equal(h.pendiente("/espera").ruta, "/espera?tengo=x%20y%2F1%2Cb%2C2");
  });
});

test("answers and failures of a call", async (t) => {
  const casos = [
    { nombre: "success", status: 200, cuerpo: '{"a":1}', da: { a: 1 } },
    { nombre: "success without JSON", status: 204, cuerpo: "", da: {} },
    { nombre: "success with JSON null", status: 200, cuerpo: "null", da: {} },
    { nombre: "refusal with error text", status: 403, cuerpo: '{"error":"Pantalla bloqueada"}', falla: { message: "Pantalla bloqueada", status: 403 } },
    { nombre: "refusal with empty error", status: 404, cuerpo: '{"error":""}', falla: { message: "Error 404", status: 404 } },
    { nombre: "refusal not JSON", status: 502, cuerpo: "<html>Bad gateway</html>", falla: { message: "Error 502", status: 502 } },
    { nombre: "network failure", red: true, falla: { message: SIN_CONEXION } },
  ];
  await conPagina(async (h) => {
    for (const caso of casos) {
      await t.test(caso.nombre, async () => {
        const promesa = h.pagina.api("/prueba", { method: "POST", body: { z: 1 } });
        const resultado = promesa.then((v) => ({ v }), (e) => ({ e }));
        await h.flush();
        const p = h.pendiente("/prueba");
        if (caso.red) p.fallar();
        else p.responder(caso.status, caso.cuerpo);
        const { v, e } = await resultado;
        if (caso.falla) {
          assert.equal(v, undefined);
          assert.equal(e.message, caso.falla.message);
          assert.equal(e.status, caso.falla.status);
          if (caso.falla.status === undefined) assert.ok(!("status" in e), "no status on a network failure");
        } else {
          assert.deepEqual({ ...v }, caso.da);
        }
      });
    }
  });
});

test("the time limit covers the head only: a slow body after an early head is read in full", async () => {
  await conPagina(async (h) => {
    const resultado = h.pagina.api("/lento").then((v) => ({ v }), (e) => ({ e }));
    await h.flush();
    const p = h.pendiente("/lento");
    await h.avanzar(14999);
    const cuerpo = p.cabecera(200);
    await h.avanzar(120000);
    assert.equal(p.estado, "cabecera", "not aborted while the body is on its way");
    cuerpo('{"ok":"sí"}');
    const { v, e } = await resultado;
    assert.equal(e, undefined);
    assert.equal(v.ok, "sí");
  });
});

test("a call without a head after its time limit fails as a lost connection", async (t) => {
  for (const [ruta, opciones, limite] of [
    ["/x", undefined, 15000],
    ["/espera?tengo=", { timeout: 40000 }, 40000],
  ]) {
    await t.test(ruta, async () => {
      await conPagina(async (h) => {
        const resultado = h.pagina.api(ruta, opciones).then((v) => ({ v }), (e) => ({ e }));
        await h.flush();
        const p = h.pendiente(ruta);
        await h.avanzar(limite - 1);
        assert.equal(p.estado, "pendiente");
        await h.avanzar(1);
        assert.equal(p.estado, "abortada");
        const { e } = await resultado;
        assert.equal(e.message, SIN_CONEXION);
        assert.equal(e.status, undefined);
      });
    });
  }
});

test("a wait held for 40 s shows the screen as disconnected and backs off like a lost connection", async () => {
  await conEnlazada(async (h) => {
    const primera = h.pendiente("/espera");
    await h.avanzar(39999);
    assert.equal(h.texto(".estado"), "Conectado a Vantel");
    await h.avanzar(1);
    assert.equal(primera.estado, "abortada");
    assert.equal(h.texto(".estado"), "Sin conexión. Reintentando…");
    assert.equal(h.$(".estado").className, "estado off");
    assert.equal(h.pendientes("/espera").length, 0);
    await h.avanzar(2000);
    assert.equal(h.pendientes("/espera").length, 1, "next wait after 2000 ms");
  });
});
