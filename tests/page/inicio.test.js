"use strict";
// Page start, window roles, the bridge wrappers and the small helpers.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { conPagina, conEnlazada, solicitud, INFO } = require("./harness");

test("esc escapes the five markup characters and empties null and undefined", () =>
  conPagina({}, ({ pagina }) => {
    const casos = [
      [null, ""],
      [undefined, ""],
      ["<b>&'", "&lt;b&gt;&amp;&#39;"],
      ['"x"', "&quot;x&quot;"],
      [42, "42"],
      ["plain ñ «»", "plain ñ «»"],
    ];
    for (const [entrada, esperado] of casos) assert.equal(pagina.esc(entrada), esperado, String(entrada));
  }));

test("colorValido keeps six-digit hex colours and replaces anything else", () =>
  conPagina({}, ({ pagina }) => {
    const casos = [
      ["#ABCDEF", "#ABCDEF"],
      ["#a1b2c3", "#a1b2c3"],
      ["#abc", "#5c4fe6"],
      ["red", "#5c4fe6"],
      [undefined, "#5c4fe6"],
      ["#abcdef; background:url(x)", "#5c4fe6"],
      ["#ABCDEG", "#5c4fe6"],
    ];
    for (const [entrada, esperado] of casos) assert.equal(pagina.colorValido(entrada), esperado, String(entrada));
  }));

test("iniciales takes up to two initials in upper case", () =>
  conPagina({}, ({ pagina }) => {
    const casos = [
      ["ana maría lópez", "AM"],
      ["luisa", "L"],
      [undefined, "?"],
      [null, "?"],
      ["", "?"],
      ["   ", ""],
      ["  maría   del mar  ", "MD"],
      ["élia\tñúñez", "ÉÑ"],
      // controls and joiners that show nothing are never an initial
      ["\u202Eana", "A"],
      ["\u200Fana \u200Blópez", "AL"],
      ["\u200E ana", "A"],
      ["\u200B\u200C\u200D", ""],
    ];
    for (const [entrada, esperado] of casos) assert.equal(pagina.iniciales(entrada), esperado, String(entrada));
  }));

test("the role follows the window label", async (t) => {
  const casos = [
    { nombre: "main", opciones: { etiqueta: "main" }, popup: false },
    { nombre: "other label", opciones: { etiqueta: "otra" }, popup: false },
    { nombre: "no bridge", opciones: { sinPuente: true }, popup: false },
    { nombre: "popup", opciones: { etiqueta: "popup" }, popup: true },
  ];
  for (const caso of casos) {
    await t.test(caso.nombre, () =>
      conPagina(caso.opciones, async (h) => {
        await h.avanzar(1000);
        assert.equal(h.pagina.ES_POPUP, caso.popup);
        assert.equal(h.document.body.classList.contains("es-popup"), caso.popup);
        if (caso.popup) {
          // announces itself once and does nothing else
          assert.deepEqual(h.emitidos, [{ evento: "popup:listo", payload: undefined }]);
          assert.deepEqual(h.llamadas, []);
          assert.deepEqual(h.oyentes, {});
          assert.equal(h.app().innerHTML, "");
          assert.equal(h.peticiones.length, 0);
        } else {
          assert.deepEqual(h.emitidos, []);
          // no token (or no bridge): the pairing view
          assert.ok(h.$("#form-enlace"), "pairing form shown");
          if (!caso.opciones.sinPuente) {
            assert.equal(h.llamadas[0].nombre, "leer_token");
            assert.ok(h.oyentes["popup:listo"], "main role listens to popup:listo");
          }
        }
      })
    );
  }
});

test("nothing is painted before leer_token answers; a failed read starts unpaired", async (t) => {
  await t.test("token", async () => {
    let dar;
    await conPagina({ comandos: { leer_token: () => new Promise((r) => (dar = r)) }, info: INFO }, async (h) => {
      await h.avanzar(5000);
      assert.equal(h.app().innerHTML, "");
      assert.equal(h.peticiones.length, 0);
      dar("tok-9");
      await h.flush();
      assert.equal(h.texto("h2"), "Tienda Centro");
      assert.equal(h.pendiente("/espera").headers.Authorization, "Bearer tok-9");
    });
  });
  await t.test("refused", async () => {
    await conPagina({ comandos: { leer_token: () => Promise.reject("sin permiso") }, info: INFO }, async (h) => {
      assert.ok(h.$("#form-enlace"));
      await h.avanzar(70000);
      assert.equal(h.peticiones.length, 0, "no loops without a token");
    });
  });
});

test("the first view plays the entrance once; later paints do not", () =>
  conPagina({}, (h) => {
    assert.ok(h.$("section.principal").classList.contains("aparece"));
    h.document.querySelector("#form-enlace").remove();
    h.pagina.pintar();
    assert.ok(!h.$("section.principal").classList.contains("aparece"));
  }));

test("Escape outside code mode changes nothing", async () => {
  await conEnlazada(async (h) => {
    // the status dot's ring steps on its own: its inline style is not the view's
    const vista = () => h.app().innerHTML.replace(/<i style="[^"]*">/g, "<i>");
    const antes = vista();
    const seccion = h.$("section.principal");
    h.tecla("Escape");
    await h.avanzar(1000);
    assert.equal(vista(), antes);
    assert.equal(h.$("section.principal"), seccion, "view not repainted");
    assert.equal(h.invocados("ocultar_popup").length, 0);
  });
});

test("popup:listo repaints the code display only while code mode is on", async () => {
  await conEnlazada(async (h) => {
    const vista = h.app().innerHTML;
    h.oyentes["popup:listo"][0]({ event: "popup:listo" });
    assert.equal(h.app().innerHTML, vista);

    await h.espera({ solicitudes: [solicitud("a", "Ana")] });
    await h.codigo({ pin: "123456", ventana: 1, cambia_en_ms: 20000 });
    const zona = h.$("#zona");
    const linea = h.$("#siguientes");
    linea.hidden = false; // as if the display had gone stale
    linea.textContent = "Después: nadie";
    h.oyentes["popup:listo"][0]({ event: "popup:listo" });
    assert.equal(linea.hidden, true, "display repainted");
    assert.equal(linea.textContent, "");
    assert.equal(h.$("#zona"), zona, "the same code keeps its digits");
    assert.equal(h.texto(".pop-nombre strong"), "Ana");
  });
});

test("the script runs as a classic script beside the host's non-configurable bridge", async () => {
  // Global code (not eval): a top-level name that clashes with the bridge throws here.
  const vm = require("node:vm");
  const fs = require("node:fs");
  const path = require("node:path");
  const { JSDOM } = require("jsdom");
  const raiz = path.resolve(__dirname, "../../page");
  const dom = new JSDOM(fs.readFileSync(path.join(raiz, "index.html"), "utf8"), {
    url: "https://pantalla.prueba/",
    runScripts: "outside-only",
  });
  const emitidos = [];
  Object.defineProperty(dom.window, "puente", {
    value: Object.freeze({
      etiqueta: "popup",
      invocar: () => Promise.resolve(null),
      emitir: (evento) => (emitidos.push(evento), Promise.resolve()),
      escuchar: () => Promise.resolve(),
      pedir: () => new Promise(() => {}),
    }),
    writable: false,
    configurable: false,
    enumerable: true,
  });
  const fuente = fs.readFileSync(path.join(raiz, "app.js"), "utf8").replace("__ORIGEN_SERVICIO__", "https://s.prueba");
  new vm.Script(fuente, { filename: "app.js" }).runInContext(dom.getInternalVMContext());
  assert.deepEqual(emitidos, ["popup:listo"]);
  assert.ok(dom.window.document.body.classList.contains("es-popup"));
  dom.window.close();
});

test("index.html: one empty live main element and the plain page script at the end of the body", () => {
  const fs = require("node:fs");
  const path = require("node:path");
  const { JSDOM } = require("jsdom");
  const html = fs.readFileSync(path.resolve(__dirname, "../../page/index.html"), "utf8");
  assert.match(html, /^<!DOCTYPE html>/i);
  const { document } = new JSDOM(html).window;
  assert.equal(document.documentElement.lang, "es");
  assert.equal(document.characterSet, "UTF-8");
  assert.equal(document.querySelector('meta[name="viewport"]').content, "width=device-width, initial-scale=1");
  assert.equal(document.title, "Vantel Fichaje · Pantalla");
  assert.equal(document.querySelector('link[rel="stylesheet"]').getAttribute("href"), "app.css");
  const hijos = Array.from(document.body.children);
  assert.deepEqual(hijos.map((e) => e.tagName), ["MAIN", "SCRIPT"]);
  assert.equal(hijos[0].id, "app");
  assert.equal(hijos[0].getAttribute("aria-live"), "polite");
  assert.equal(hijos[0].innerHTML, "");
  assert.equal(hijos[1].getAttribute("src"), "app.js");
  assert.ok(!hijos[1].hasAttribute("type") && !hijos[1].defer && !hijos[1].async);
});
