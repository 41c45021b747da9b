"use strict";
// The bridge script (src/page_host/bridge.js) as the page meets it: the host answers every
// message with one text, and the script turns it into a value, a response or a refusal by its
// first character. The host is a fake message handler that answers as the program does.

const fs = require("node:fs");
const path = require("node:path");
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { JSDOM } = require("jsdom");

const PUENTE = fs.readFileSync(path.resolve(__dirname, "../../src/page_host/bridge.js"), "utf8");

const CABEZA = '\u0004{"headers":{"x-a":"1"},"status":200}';

// A page with the bridge over a host that answers a request with its head and then `cuerpo`, the
// body as the host writes it; or, when `cuerpo` holds no mark, refuses the request with it.
function pagina(cuerpo) {
  const dom = new JSDOM("<!doctype html><p>puente</p>", { runScripts: "outside-only" });
  const window = dom.window;
  const responder = (texto) => Promise.reject(new window.Error(texto));
  window.webkit = {
    messageHandlers: {
      puente: {
        postMessage(mensaje) {
          if (mensaje.tipo === "http")
            return responder(/^[\u0001-\u0003]/.test(cuerpo) ? CABEZA + cuerpo : cuerpo);
          return responder("\u0001null");
        },
      },
    },
  };
  window.eval(PUENTE);
  return window;
}

async function leido(cuerpo) {
  const window = pagina(cuerpo);
  try {
    const respuesta = await window.puente.pedir("https://servicio.prueba/api");
    assert.equal(respuesta.status, 200);
    assert.equal(respuesta.ok, true);
    assert.deepEqual({ ...respuesta.headers }, { "x-a": "1" });
    return await respuesta.text();
  } finally {
    window.close();
  }
}

test("a body comes out as the service sent it, whichever way the host wrote it", async () => {
  const casos = [
    ["as it is", '\u0002{"name":"Ana"}', '{"name":"Ana"}'],
    ["empty", "\u0002", ""],
    ["a body that looks like a mark of its own", "\u0002\u0001null", "\u0001null"],
    ["a body that looks like a whole response", "\u0002" + CABEZA + "\u0002x", CABEZA + "\u0002x"],
    [
      "escaped: letters outside ASCII, a character outside the BMP and the escape character",
      "\u0003Ana L\u001b00f3pez \u001bd83d\u001bde00 \u001b001b00f3 \u001b",
      "Ana López 😀 \u001b00f3 \u001b",
    ],
    ["escaped with nothing escaped", "\u0003abc", "abc"],
    ["as a value (a body with a NUL)", '\u0001"a\\u0000b"', "a\u0000b"],
  ];
  for (const [que, cuerpo, esperado] of casos) {
    assert.equal(await leido(cuerpo), esperado, que);
  }
});

test("a refusal is never read as a response: the request fails with its text", async () => {
  for (const texto of ["no such request", "cancelled", "cuerpo\u0002", ""]) {
    await assert.rejects(leido(texto), (e) => e.name === "TypeError" && e.message === texto, texto);
  }
});

// The host holds the request until the test answers it: with the response (its head had come
// before the abort) or with "cancelled" (it was still waiting for its head).
test("an abort cancels only a request still waiting for its head", async () => {
  const casos = [
    ["waiting for its head", "cancelled", { abortado: true }],
    ["with its body on the way", CABEZA + "\u0002{}", { texto: "{}" }],
  ];
  for (const [que, respuesta, esperado] of casos) {
    const window = pagina("\u0002{}");
    const mensajes = [];
    let contestar;
    window.webkit.messageHandlers.puente.postMessage = (mensaje) => {
      mensajes.push({ ...mensaje });
      if (mensaje.tipo !== "http") return Promise.reject(new window.Error("\u0001null"));
      return new Promise((_, rechazar) => (contestar = () => rechazar(new window.Error(respuesta))));
    };
    try {
      const control = new window.AbortController();
      const pedido = window.puente.pedir("https://servicio.prueba/api", { signal: control.signal });
      control.abort();
      contestar();
      if (esperado.abortado) {
        await assert.rejects(pedido, (e) => e.name === "AbortError", que);
      } else {
        assert.equal(await (await pedido).text(), esperado.texto, que);
      }
      assert.deepEqual(
        mensajes.map((m) => [m.tipo, m.rid]),
        [["http", "1"], ["http_cancelar", "1"]],
        que,
      );
    } finally {
      window.close();
    }
  }
  const window = pagina("\u0002{}");
  try {
    const control = new window.AbortController();
    control.abort();
    await assert.rejects(window.puente.pedir("https://servicio.prueba/api", { signal: control.signal }), (e) => e.name === "AbortError");
  } finally {
    window.close();
  }
});

test("only a request marked repeatable with true is sent as one", async () => {
  const window = pagina("\u0002{}");
  const enviados = [];
  const host = window.webkit.messageHandlers.puente;
  const responder = host.postMessage.bind(host);
  host.postMessage = (mensaje) => {
    if (mensaje.tipo === "http") enviados.push(mensaje.repetible);
    return responder(mensaje);
  };
  try {
    const inits = [{ method: "POST", repetible: true }, { method: "POST" }, { repetible: "sí" }, { repetible: 1 }];
    for (const init of inits) {
      await window.puente.pedir("https://servicio.prueba/api", init);
    }
    assert.deepEqual(enviados, [true, false, false, false]);
  } finally {
    window.close();
  }
});
