"use strict";
// The countdown of the static copy, as the shop screen's page drew it before it learnt to skip
// frames: every animation frame writes the arc's dash offset (to a hundredth of a unit) and the
// seconds, for a code that changes every 30 seconds of the wall clock.
const PERIODO_MS = 30000;
const CIRC = 2 * Math.PI * 24;
const URGENTE_MS = 5000;

function tic() {
  const restante = PERIODO_MS - (Date.now() % PERIODO_MS);
  const arco = document.querySelector("#arco");
  if (arco) {
    const offset = String(Math.round(CIRC * (1 - Math.min(1, restante / PERIODO_MS)) * 100) / 100);
    if (arco.getAttribute("stroke-dashoffset") !== offset) arco.setAttribute("stroke-dashoffset", offset);
    const urgente = restante < URGENTE_MS;
    if (arco.classList.contains("urgente") !== urgente) arco.classList.toggle("urgente", urgente);
  }
  const segundos = document.querySelector("#segundos");
  if (segundos) {
    const texto = restante > 0 ? String(Math.ceil(restante / 1000)) : "·";
    if (segundos.textContent !== texto) segundos.textContent = texto;
  }
  requestAnimationFrame(tic);
}

requestAnimationFrame(tic);
