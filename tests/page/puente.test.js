"use strict";
// The bridge script (src/page_host/bridge.js) as the page meets it: it posts every envelope to
// the bridge's address, the host answers each with one text, and the script turns it into a
// value, a response or a refusal by its first character. The host is a fake fetch that answers
// as the program does.

const fs = require("node:fs");
const path = require("node:path");
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { JSDOM } = require("jsdom");

const PUENTE = fs.readFileSync(path.resolve(__dirname, "../../src/page_host/bridge.js"), "utf8");

const CABEZA = '\u0004{"headers":{"x-a":"1"},"status":200}';

// A page with the bridge over a host that answers a request with its head and then `cuerpo`, the
// body as the host writes it; or, when `cuerpo` holds no mark, refuses the request with it.
// `window.anfitrion.recibir(envelope)` gives the host's answer text; a test may replace it.
// What the page fetches other than a POST of an envelope to the bridge's address fails.
function pagina(cuerpo) {
  const dom = new JSDOM("<!doctype html><p>puente</p>", { runScripts: "outside-only" });
  const window = dom.window;
  window.anfitrion = {
    recibir(mensaje) {
      if (mensaje.tipo === "http")
        return Promise.resolve(/^[\u0001-\u0003]/.test(cuerpo) ? CABEZA + cuerpo : cuerpo);
      return Promise.resolve("\u0001null");
    },
  };
  window.fetch = (direccion, init) => {
    if (direccion !== "ipc://localhost/" || !init || init.method !== "POST")
      return Promise.reject(new window.TypeError("Load failed"));
    return window.anfitrion
      .recibir(JSON.parse(init.body))
      .then((texto) => ({ text: () => Promise.resolve(texto) }));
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

test("a transport that fails is a failed call: a request's TypeError, a command's text", async () => {
  const window = pagina("\u0002{}");
  window.anfitrion.recibir = () => Promise.reject(new window.TypeError("Load failed"));
  try {
    await assert.rejects(
      window.puente.pedir("https://servicio.prueba/api"),
      (e) => e.name === "TypeError" && e.message === "Load failed",
    );
    await assert.rejects(window.puente.invocar("leer_token"), (e) => e === "Load failed");
    await assert.rejects(window.puente.registrar("nota", "x"), (e) => e === "Load failed");
  } finally {
    window.close();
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
    window.anfitrion.recibir = (mensaje) => {
      mensajes.push({ ...mensaje });
      if (mensaje.tipo !== "http") return Promise.resolve("\u0001null");
      return new Promise((resolver) => (contestar = () => resolver(respuesta)));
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
  const host = window.anfitrion;
  const responder = host.recibir.bind(host);
  host.recibir = (mensaje) => {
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
