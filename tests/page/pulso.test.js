"use strict";
// The status dot's pulse on the linked view. The host draws the ring over the view: the page
// tells it where the dot is and in which colour whenever that changes, and to stop whenever no
// one should see a pulse. Where the host cannot draw it, the page draws it in steps while it can
// be seen, and schedules nothing at all when no one can see it.

const test = require("node:test");
const assert = require("node:assert/strict");
const { abrir, solicitud, INFO, PALETA, T0 } = require("./harness");

const PARAR = { parar: true };
// An older program, which does not know the command.
const SIN_PULSO = { comandos: { pulso: () => Promise.reject("Command pulso not allowed by ACL") } };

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

// A linked, connected screen whose view is on screen, at the start of a pulse cycle. Its dot's
// box is `h.caja` (jsdom lays nothing out), at first 8 × 8 px at (40, 180).
async function enlazada(opciones) {
  const h = await abrir({ token: "tok-1", info: INFO, ...opciones, esperarInicio: false });
  h.caja = { left: 40, top: 180, width: 8, height: 8 };
  const original = h.window.Element.prototype.getBoundingClientRect;
  h.window.Element.prototype.getBoundingClientRect = function () {
    if (!this.classList.contains("estado-dot")) return original.call(this);
    const c = h.caja;
    return { ...c, x: c.left, y: c.top, right: c.left + c.width, bottom: c.top + c.height };
  };
  await h.flush();
  await h.espera({ solicitudes: [] });
  await h.avanzar(2000 - ((h.ahora() - T0) % 2000));
  return h;
}

// The view's size in CSS pixels as jsdom has it, told with every dot.
const VISTA = { ancho: 1024, alto: 768 };

// What the page told the host, in order.
const dichos = (h) => h.invocados("pulso").map((l) => l.args);

// Every write to the page's own ring (a style change of `.estado-dot > i`) while `fn` runs.
async function escritos(h, fn) {
  const vistos = [];
  const observador = new h.window.MutationObserver((r) => vistos.push(...r));
  observador.observe(h.app(), { attributes: true, attributeFilter: ["style"], subtree: true });
  await fn();
  vistos.push(...observador.takeRecords());
  observador.disconnect();
  return vistos.filter((r) => r.target.matches(".estado-dot > i"));
}

test("the host is told once where the dot is and in which colour; the page draws nothing and schedules nothing", async () => {
  const h = await enlazada();
  try {
    assert.deepEqual(dichos(h), [{ x: 44, y: 184, color: PALETA["--ok"], ...VISTA }]);
    const vistos = await escritos(h, async () => {
      await h.avanzar(4000);
      await h.espera({ solicitudes: [] }); // the view painted again, the dot where it was
      await h.avanzar(4000);
    });
    assert.equal(vistos.length, 0, "the page's own ring is never written");
    assert.equal(anillo(h).style.opacity, "", "it stays as the style has it: clear");
    assert.equal(h.pagina.timers.pulso, null, "nothing scheduled for the pulse");
    assert.equal(dichos(h).length, 1, "nothing more to tell: " + JSON.stringify(dichos(h)));
  } finally {
    h.cerrar();
  }
});

// Each change, from a connected view whose dot the host draws, and what the host is told.
const cambios = [
  {
    caso: "the dot moves (a zoom: the view's size changes)",
    hacer: async (h) => {
      h.caja = { left: 80.5, top: 360.25, width: 16, height: 16 };
      h.window.dispatchEvent(new h.window.Event("resize"));
    },
    dicho: [{ x: 88.5, y: 368.25, color: PALETA["--ok"], ...VISTA }],
    volver: async (h) => {
      h.caja = { left: 40, top: 180, width: 8, height: 8 };
      h.window.dispatchEvent(new h.window.Event("resize"));
    },
  },
  {
    caso: "the desktop's text scale grows (1.5): the same dot in a view of fewer CSS pixels",
    hacer: async (h) => {
      Object.defineProperty(h.window, "innerWidth", { value: 346, configurable: true });
      Object.defineProperty(h.window, "innerHeight", { value: 440, configurable: true });
      h.window.dispatchEvent(new h.window.Event("resize"));
    },
    dicho: [{ x: 44, y: 184, color: PALETA["--ok"], ancho: 346, alto: 440 }],
    volver: async (h) => {
      Object.defineProperty(h.window, "innerWidth", { value: VISTA.ancho, configurable: true });
      Object.defineProperty(h.window, "innerHeight", { value: VISTA.alto, configurable: true });
      h.window.dispatchEvent(new h.window.Event("resize"));
    },
  },
  {
    caso: "requests are listed: the dot takes the accent colour; code mode stops it",
    hacer: async (h) => {
      await h.espera({ solicitudes: [solicitud("a", "Ana")] });
      await h.codigo({ pin: "123456", ventana: 1, cambia_en_ms: 30000 });
    },
    dicho: [{ x: 44, y: 184, color: PALETA["--acento"], ...VISTA }, PARAR],
    volver: async (h) => {
      await h.espera({ solicitudes: [] });
      await h.avanzar(1900 + 50);
    },
  },
  {
    caso: "the window is hidden (wait answers still repaint the view)",
    hacer: async (h) => {
      h.ocultar(true);
      await h.espera({ solicitudes: [] });
    },
    dicho: [PARAR],
    volver: async (h) => h.ocultar(false),
  },
  {
    caso: "the system asks for reduced motion",
    opciones: { movimientoReducido: false },
    hacer: async (h) => h.movimientoReducido(true),
    dicho: [PARAR],
    volver: async (h) => h.movimientoReducido(false),
  },
  {
    caso: "the connection is lost (the dot does not pulse)",
    hacer: async (h) => {
      h.pendiente("/espera").fallar();
      await h.flush();
    },
    dicho: [PARAR],
    volver: async (h) => {
      await h.avanzar(2000); // the wait's back-off
      await h.espera({ solicitudes: [] });
    },
  },
];

for (const { caso, opciones, hacer, dicho, volver } of cambios) {
  test("the host is told when " + caso + ", and again when it is back", async () => {
    const h = await enlazada(opciones);
    try {
      const antes = dichos(h);
      assert.equal(antes.length, 1);
      await hacer(h);
      await h.avanzar(4000);
      assert.deepEqual(dichos(h).slice(1), dicho);
      assert.equal(h.pagina.timers.pulso, null, "the page schedules nothing for the pulse");
      await volver(h);
      await h.avanzar(100);
      assert.deepEqual(dichos(h).slice(1 + dicho.length), antes, "the dot as it was, once");
    } finally {
      h.cerrar();
    }
  });
}

test("the host is told to stop when the screen is unlinked, and nothing while the card comes in", async () => {
  const h = await enlazada();
  try {
    h.clic("#desenlazar");
    h.clic("#desenlazar");
    await h.flush();
    assert.deepEqual(dichos(h).slice(1), [], "still linked while the unlinking is under way");
    await h.responder("/desenlazar", 204, "");
    await h.avanzar(100);
    assert.ok(h.$("#form-enlace"), "the pairing form");
    assert.deepEqual(dichos(h).slice(1), [PARAR]);

    // Linked again through the form: while the card's entrance moves the dot, the host is told
    // nothing; its end places the ring.
    let moviendo = true;
    h.document.getAnimations = () =>
      moviendo ? [{ playState: "running", effect: { target: h.$(".tarjeta") || h.app() } }] : [];
    h.latido = null; // its answer would paint the view again, without the entrance
    h.$("#codigo").value = "ABCD-1234";
    h.clic("#enlazar");
    await h.flush();
    h.pendiente("/enlazar").responder(200, { token: "tok-2", ...INFO });
    await h.flush();
    assert.ok(h.$(".principal.aparece .estado-dot"), "the linked view comes in");
    assert.deepEqual(dichos(h).slice(2), []);
    moviendo = false;
    h.$(".tarjeta").dispatchEvent(new h.window.Event("animationend", { bubbles: true }));
    assert.deepEqual(dichos(h).slice(2), [{ x: 44, y: 184, color: PALETA["--ok"], ...VISTA }]);
  } finally {
    h.cerrar();
  }
});

test("where the host refuses the command, the page draws the ring itself and says so once in the log", async () => {
  const h = await enlazada(SIN_PULSO);
  try {
    assert.equal(dichos(h).length, 1, "asked once");
    const vistos = await pasos(h, 2000);
    assert.ok(vistos.length >= 11, "steps: " + vistos.length);
    await h.espera({ solicitudes: [solicitud("a", "Ana")] }); // another colour
    assert.equal(dichos(h).length, 1, "not asked again");
    assert.deepEqual(
      h.registros.filter((r) => /pulso/.test(r.texto)).map((r) => r.texto),
      ["el programa no dibuja el pulso: lo dibuja la página"],
    );
  } finally {
    h.cerrar();
  }
});

// ---- Where the host cannot draw the ring: the page's own steps

// The style's `ease`, cubic-bezier(.25, .1, .25, 1), at x: the curve the CSS animation had.
function ease(x) {
  const b = (p1, p2, u) => 3 * p1 * u * (1 - u) ** 2 + 3 * p2 * u * u * (1 - u) + u ** 3;
  let [lo, hi] = [0, 1];
  for (let i = 0; i < 40; i += 1) {
    const u = (lo + hi) / 2;
    if (b(0.25, 0.25, u) < x) lo = u;
    else hi = u;
  }
  return b(0.1, 1, (lo + hi) / 2);
}

test("the ring steps at most 15 times a second, each step a visible change, then rests until the next cycle", async () => {
  const h = await enlazada(SIN_PULSO);
  try {
    const vistos = await pasos(h, 4000);
    const ciclos = [vistos.filter(([t], i) => i < vistos.length / 2), vistos.filter(([t], i) => i >= vistos.length / 2)];
    for (const ciclo of ciclos) {
      // 11 to 13 steps, the last one clearing it; nothing more until the next cycle
      assert.ok(ciclo.length >= 11 && ciclo.length <= 13, "steps: " + ciclo.map(([t]) => t));
      assert.equal(ciclo[ciclo.length - 1][1], 0, "cleared at the end");
      assert.ok(ciclo[ciclo.length - 1][0] < 1400, "cleared within the growing part");
      for (let i = 1; i < ciclo.length - 1; i += 1) {
        const [[t0, o0], [t1, o1]] = [ciclo[i - 1], ciclo[i]];
        assert.ok(t1 - t0 >= 66, "steps " + t0 + " and " + t1 + " too close");
        assert.ok(o0 - o1 >= 0.05, "a step that changes nothing visible at " + t1);
      }
    }
    assert.equal(vistos.length, ciclos[0].length * 2, "the same steps every cycle");
  } finally {
    h.cerrar();
  }
});

test("each step shows the ring as the 2 s ease curve has it at that moment", async () => {
  const h = await enlazada(SIN_PULSO);
  try {
    const vistos = await pasos(h, 2000);
    for (const [t, opacidad] of vistos.slice(0, -1)) {
      // from the dot's 8px (scale 8/22) to 22px, fading out by 70% of the cycle
      const e = ease(t / 1400);
      assert.ok(Math.abs(opacidad - (1 - e)) < 0.01, t + " ms: opacity " + opacidad);
    }
    await h.avanzar(400);
    const e = ease(((h.ahora() - T0) % 2000) / 1400);
    const m = /^scale\(([0-9.]+)\)$/.exec(anillo(h).style.transform);
    assert.ok(m && Math.abs(Number(m[1]) - (8 / 22 + (14 / 22) * e)) < 0.06, anillo(h).style.transform);

    // a repaint of the view (a wait answer) takes up the pulse in the same paint
    const viejo = anillo(h);
    const opacidad = Number(viejo.style.opacity);
    await h.espera({ solicitudes: [] });
    assert.notEqual(anillo(h), viejo, "the view was rebuilt");
    const ahora = Number(anillo(h).style.opacity);
    assert.ok(ahora > 0 && Math.abs(ahora - opacidad) < 0.07, opacidad + " then " + ahora);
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
  test("nothing runs for the page's own pulse while " + caso, async () => {
    const h = await enlazada({ ...SIN_PULSO, ...opciones });
    try {
      await h.avanzar(300);
      await parar(h);
      await h.avanzar(100);
      assert.equal(h.pagina.timers.pulso, null, "no step scheduled");
      const anillos = [];
      const observador = new h.window.MutationObserver((r) => anillos.push(...r));
      observador.observe(h.app(), { attributes: true, attributeFilter: ["style"], subtree: true });
      await h.avanzar(4000);
      assert.equal(observador.takeRecords().length + anillos.length, 0, "no ring drawn");
      assert.equal(h.pagina.timers.pulso, null);
      observador.disconnect();

      await volver(h);
      assert.ok(anillo(h), "the linked view is back");
      const vistos = await pasos(h, 2000);
      assert.ok(vistos.length >= 11, "pulsing again: " + vistos.length + " steps");
    } finally {
      h.cerrar();
    }
  });
}
