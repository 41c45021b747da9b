"use strict";
// What the page writes to the program's log: one line per change of state, by
// request id, and never the token, a pairing code, a PIN or a name.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { conPagina, conEnlazada, solicitud } = require("./harness");

const lineas = (h) => h.registros.map((r) => r.texto);

test("a screen's life in the log: paired, connected, shown, renewed, clocked in, dismissed, unlinked; no secret", async () => {
  const TOKEN = "tok-9f8e7d6c5b4a3921";
  const CODIGO_ENLACE = "QWER-5678";
  const PIN = "508317";
  const NOMBRES = ["Ana María López", "Bea Ruiz", "Panadería Sol", "Tienda Centro"];
  await conPagina({ latido: null }, async (h) => {
    h.$("#codigo").value = CODIGO_ENLACE;
    h.clic("#enlazar");
    await h.flush();
    h.pendiente("/enlazar").responder(200, {
      token: TOKEN,
      org: { name: "Panadería Sol" },
      local: { name: "Tienda Centro" },
      pantalla: { name: "Caja 1" },
    });
    await h.flush();
    h.pendiente("/latido").responder(200, { local: { name: "Tienda Centro" } });

    await h.espera({ solicitudes: [solicitud("s-1", "Ana María López"), solicitud("s-2", "Bea Ruiz")] });
    await h.codigo({ pin: PIN, ventana: 7, cambia_en_ms: 1000 });
    await h.avanzar(1300); // renewal
    await h.codigo({ pin: "774411", ventana: 8, cambia_en_ms: 30000 });
    await h.espera({
      solicitudes: [solicitud("s-2", "Bea Ruiz")],
      fichadas: [{ id: "s-1", name: "Ana María López" }],
    });
    await h.avanzar(1900); // the hold, then Bea
    await h.responder("/codigo", 404, { error: "Bea Ruiz ya no espera" });
    // an answer with a broken entry, then the service refuses the screen
    await h.espera({ solicitudes: [{ empleada: { name: "Sin Id" } }] });
    await h.responder("/espera", 401, { error: "Pantalla desenlazada por Ana María López" });
    await h.flush();

    assert.deepEqual(lineas(h), [
      "página iniciada: sin enlazar",
      "enlazada",
      "conectada",
      "solicitud s-1 mostrada",
      "solicitud s-1 renovada",
      "solicitud s-1 fichada",
      "solicitud s-2 descartada: el servicio no da código (404)",
      "respuesta de espera: 1 entradas sin id válido omitidas",
      "desenlazada por el servicio (401)",
    ]);
    assert.ok(h.registros.every((r) => r.nivel === "nota"));

    const todo = lineas(h).join("\n");
    for (const secreto of [TOKEN, CODIGO_ENLACE, "5678", PIN, "774411", ...NOMBRES, "Sin Id"]) {
      assert.ok(!todo.includes(secreto), secreto + " in the log:\n" + todo);
    }
  });
});

test("a lost connection is logged once per growing pause, and once when it is back", async () => {
  await conEnlazada(async (h) => {
    for (let i = 0; i < 7; i++) {
      const p = h.pendiente("/espera");
      i === 2 ? p.responder(503, {}) : p.fallar();
      await h.flush();
      while (h.pendientes("/espera").length === 0) await h.avanzar(500);
    }
    await h.espera({});
    await h.espera({}); // another answer: nothing new to say
    assert.deepEqual(lineas(h), [
      "página iniciada: enlazada",
      "desconectada (sin conexión): nueva espera en 2000 ms",
      "desconectada (sin conexión): nueva espera en 4000 ms",
      "desconectada (el servicio respondió 503): nueva espera en 8000 ms",
      "desconectada (sin conexión): nueva espera en 16000 ms",
      "desconectada (sin conexión): nueva espera en 30000 ms",
      "conectada de nuevo tras 7 esperas fallidas",
    ]);
  });
});

test("a closed display, a code without PIN and an answer that is not an object are logged by id", async () => {
  await conEnlazada(async (h) => {
    await h.espera({ solicitudes: [solicitud("s-7", "Cris")] });
    await h.codigo({ ventana: 1, cambia_en_ms: 20000 }); // no PIN
    await h.avanzar(3000);
    await h.codigo({ pin: "123456", ventana: 1, cambia_en_ms: 20000 });
    h.tecla("Escape");
    await h.avanzar(200);
    await h.responder("/espera", 200, "[1, 2]");
    assert.deepEqual(lineas(h).slice(1), [
      "conectada",
      "código de la solicitud s-7 descartado: sin PIN",
      "solicitud s-7 mostrada",
      "solicitud s-7 cerrada en la pantalla",
      "respuesta de /espera descartada: no es un objeto JSON",
      "desconectada (sin conexión): nueva espera en 2000 ms",
    ]);
  });
});
