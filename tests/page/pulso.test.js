"use strict";
// The status dot's pulse on the linked view: drawn in steps by the page while it can be seen,
// and nothing scheduled at all when no one can see it.

const test = require("node:test");
const assert = require("node:assert/strict");
const { abrirEnlazada, solicitud, T0 } = require("./harness");

const anillo = (h) => h.$(".estado-dot > i");

// Every write to a ring over `ms` milliseconds from now, as [ms into the 2 s cycle, opacity].
async function pasos(h, ms) {
  const vistos = [];
  let escrito = false;
  const observador = new h.window.MutationObserver(() => {
    escrito = true;
  });
  observador.observe(h.app(), { attributes: true, attributeFilter: ["style"], subtree: true });
  for (let t = 0; t < ms; t += 1) {
    await h.avanzar(1);
    if (escrito || observador.takeRecords().length > 0) {
      vistos.push([(h.ahora() - T0) % 2000, Number(anillo(h).style.opacity)]);
    }
    escrito = false;
  }
  observador.disconnect();
  return vistos;
}

// A linked, connected screen whose view is on screen, at the start of a pulse cycle.
async function enlazada(opciones) {
  const h = await abrirEnlazada(opciones);
  await h.espera({ solicitudes: [] });
  await h.avanzar(2000 - ((h.ahora() - T0) % 2000));
  return h;
}

test("the ring grows and fades about 15 times a second, then nothing runs until the next cycle", async () => {
  const h = await enlazada();
  try {
    const vistos = await pasos(h, 4000);
    for (const ciclo of [0, 1]) {
      const suyos = vistos.filter(([t], i) => Math.floor(i / 16) === ciclo).map(([t]) => t);
      assert.equal(suyos.length, 16, "15 steps and the clearing: " + suyos);
      suyos.forEach((t, i) => assert.ok(Math.abs(t - 67 * (i + 1)) <= 1, "step at " + t));
    }
    // faded under 5% at about 1 s: cleared, and the rest of the cycle is idle
    assert.deepEqual(
      vistos.filter(([t]) => t > 1010).map(([, o]) => o),
      [0, 0]
    );
  } finally {
    h.cerrar();
  }
});

test("each step shows the ring as the 2 s ease curve has it at that moment", async () => {
  const h = await enlazada();
  try {
    // [ms into the cycle, opacity, scale]: from the dot's 8px (scale 8/22) to 22px, fading out
    // by 70% of the cycle on the style's `ease`
    const curva = [
      [67, 0.969, 0.383],
      [402, 0.512, 0.674],
      [737, 0.173, 0.890],
      [1005, 0.051, 0.967],
    ];
    let antes = 0;
    for (const [t, opacidad, escala] of curva) {
      await h.avanzar(t - antes);
      antes = t;
      const el = anillo(h);
      assert.ok(Math.abs(Number(el.style.opacity) - opacidad) < 0.01, t + " ms: opacity " + el.style.opacity);
      const m = /^scale\(([0-9.]+)\)$/.exec(el.style.transform);
      assert.ok(m && Math.abs(Number(m[1]) - escala) < 0.01, t + " ms: " + el.style.transform);
    }
    // a repaint of the view (a wait answer) takes up the pulse in the same paint
    await h.avanzar(2000 - 1005 + 340); // 340 ms into the next cycle
    const viejo = anillo(h);
    const opacidad = Number(viejo.style.opacity);
    await h.espera({ solicitudes: [] });
    assert.notEqual(anillo(h), viejo, "the view was rebuilt");
    const ahora = Number(anillo(h).style.opacity);
    assert.ok(ahora > 0 && Math.abs(ahora - opacidad) < 0.05, opacidad + " then " + ahora);
  } finally {
    h.cerrar();
  }
});

// Whoever cannot see the pulse gets no step and no timer; once it can be seen it runs again at once.
const quietos = [
  {
    caso: "the window is hidden (wait answers still repaint the view)",
    parar: async (h) => {
      h.ocultar(true);
      await h.espera({ solicitudes: [] });
    },
    volver: async (h) => h.ocultar(false),
  },
  {
    caso: "the system asks for reduced motion",
    opciones: { movimientoReducido: false },
    parar: async (h) => h.movimientoReducido(true),
    volver: async (h) => h.movimientoReducido(false),
  },
  {
    caso: "the connection is lost (the dot does not pulse)",
    parar: async (h) => {
      h.pendiente("/espera").fallar();
      await h.flush();
    },
    volver: async (h) => {
      await h.avanzar(2000); // the wait's back-off
      await h.espera({ solicitudes: [] });
    },
  },
  {
    caso: "a code is on screen",
    parar: async (h) => {
      await h.espera({ solicitudes: [solicitud("a", "Ana")] });
      await h.codigo({ pin: "123456", ventana: 1, cambia_en_ms: 30000 });
    },
    volver: async (h) => {
      await h.espera({ solicitudes: [] });
      await h.avanzar(1900 + 50);
    },
  },
];

for (const { caso, opciones, parar, volver } of quietos) {
  test("nothing runs for the pulse while " + caso, async () => {
    const h = await enlazada(opciones);
    try {
      await h.avanzar(300);
      await parar(h);
      await h.avanzar(100);
      assert.equal(h.pagina.pulso.timer, null, "no step scheduled");
      const anillos = [];
      const observador = new h.window.MutationObserver((r) => anillos.push(...r));
      observador.observe(h.app(), { attributes: true, attributeFilter: ["style"], subtree: true });
      await h.avanzar(4000);
      assert.equal(observador.takeRecords().length + anillos.length, 0, "no ring drawn");
      assert.equal(h.pagina.pulso.timer, null);
      observador.disconnect();

      await volver(h);
      assert.ok(anillo(h), "the linked view is back");
      const vistos = await pasos(h, 2000);
      assert.ok(vistos.length >= 15, "pulsing again: " + vistos.length + " steps");
    } finally {
      h.cerrar();
    }
  });
}
