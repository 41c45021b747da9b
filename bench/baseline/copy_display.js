"use strict";
// Prints a static copy of the shop screen's code display: the real page (page/index.html and
// page/app.js, run in jsdom by the page tests' harness) showing one employee's code, with the
// page script replaced by ring.js. bench/run.py writes it next to a copy of page/app.css.
//
//     node bench/baseline/copy_display.js > display.html

const { abrirEnlazada, solicitud } = require("../../tests/page/harness");

(async () => {
  const h = await abrirEnlazada();
  await h.espera({ solicitudes: [solicitud("sol-1", "Ana López", "#e0457b")] });
  await h.codigo({ pin: "482913", ventana: 1, cambia_en_ms: 30000 });
  if (!h.$("#arco")) throw new Error("the code display was not painted");
  h.$('script[src="app.js"]').setAttribute("src", "ring.js");
  process.stdout.write("<!DOCTYPE html>\n" + h.document.documentElement.outerHTML + "\n");
  h.cerrar();
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
