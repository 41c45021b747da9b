"use strict";
// Writes static copies of the shop screen's views for the bare web view of bench/run.py: the
// real page (page/index.html and page/app.js, run in jsdom by the page tests' harness) brought
// to each view, its markup written out without the page script. bench/run.py puts a copy of
// page/app.css, pulso.css and ring.js beside them.
//
//     node bench/baseline/copy_views.js OUT_DIR
//
// - codigo.html: one employee's code, with ring.js, the countdown as the page drew it before
//   it learnt to skip frames (every animation frame);
// - enlazada.html: the linked view of a connected screen, its status dot pulsing by pulso.css,
//   the endless CSS animation of the style as first written;
// - enlace.html: the pairing form, the keyboard focus in its code field (the caret blinks).

const fs = require("node:fs");
const path = require("node:path");
const { abrir, abrirEnlazada, solicitud } = require("../../tests/page/harness");

// The document as markup, with the page script replaced by `script` (or left out) and
// `estilo` linked after app.css.
function copia(h, { script = null, estilo = null } = {}) {
  const doc = h.document;
  const s = doc.querySelector('script[src="app.js"]');
  if (script) s.setAttribute("src", script);
  else s.remove();
  if (estilo) {
    const link = doc.createElement("link");
    link.rel = "stylesheet";
    link.href = estilo;
    doc.querySelector('link[href="app.css"]').after(link);
  }
  return "<!DOCTYPE html>\n" + doc.documentElement.outerHTML + "\n";
}

async function codigo() {
  const h = await abrirEnlazada();
  await h.espera({ solicitudes: [solicitud("sol-1", "Ana López", "#e0457b")] });
  await h.codigo({ pin: "482913", ventana: 1, cambia_en_ms: 30000 });
  if (!h.$("#arco")) throw new Error("the code display was not painted");
  const html = copia(h, { script: "ring.js" });
  h.cerrar();
  return html;
}

async function enlazada() {
  const h = await abrirEnlazada();
  await h.espera({ solicitudes: [] });
  if (!h.$(".estado-dot") || h.texto(".estado") !== "Conectado a Vantel") {
    throw new Error("the linked view was not painted connected");
  }
  // Whatever the page draws the pulse with stands in for nothing here: the dot and its CSS.
  for (const el of h.$$(".estado-dot > *")) el.remove();
  const html = copia(h, { estilo: "pulso.css" });
  h.cerrar();
  return html;
}

async function enlace() {
  const h = await abrir({ token: null });
  const campo = h.$("#codigo");
  if (!campo) throw new Error("the pairing form was not painted");
  campo.setAttribute("autofocus", "");
  const html = copia(h);
  h.cerrar();
  return html;
}

(async () => {
  const out = process.argv[2];
  if (!out) throw new Error("usage: copy_views.js OUT_DIR");
  fs.mkdirSync(out, { recursive: true });
  fs.writeFileSync(path.join(out, "codigo.html"), await codigo());
  fs.writeFileSync(path.join(out, "enlazada.html"), await enlazada());
  fs.writeFileSync(path.join(out, "enlace.html"), await enlace());
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
