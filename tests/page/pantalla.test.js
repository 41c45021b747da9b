"use strict";
// The code display: the PIN, the countdown ring, the names and the frame loop.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { abrirEnlazada, cerrando, solicitud, mismos } = require("./harness");

async function mostrando(solicitudes, codigo) {
  const h = await abrirEnlazada();
  await h.espera({ solicitudes });
  await h.codigo(codigo);
  return h;
}

// `fn(h)` on a page showing that code, closed afterwards.
async function conCodigo(solicitudes, codigo, fn) {
  return cerrando(await mostrando(solicitudes, codigo), fn);
}

const digitos = (h) => h.$$(".pin span").map((s) => s.textContent).join("");

test("the PIN: padded to six, gap before the fourth digit, spoken label, digit indexes", async (t) => {
  const casos = [
    { pin: 1234, ve: "001234" },
    { pin: "987654", ve: "987654" },
    { pin: "12345678", ve: "12345678" },
    { pin: "<b>&", ve: "00<b>&" },
    { pin: "123456789012", ve: "123456789012" }, // the longest a display can show
  ];
  for (const caso of casos) {
    await t.test(String(caso.pin), async () => {
      await conCodigo([solicitud("a", "Ana")], { pin: caso.pin, ventana: 1, cambia_en_ms: 30000 }, async (h) => {
        const pin = h.$(".pin");
        assert.equal(pin.getAttribute("role"), "img");
        assert.equal(pin.getAttribute("aria-label"), "PIN " + Array.from(caso.ve).join(" "));
        assert.equal(digitos(h), caso.ve);
        const hijos = Array.from(pin.children);
        assert.equal(hijos[3].tagName, "I");
        assert.equal(hijos[3].className, "hueco");
        assert.equal(h.$$(".pin .hueco").length, 1);
        h.$$(".pin span").forEach((s, i) => assert.equal(s.getAttribute("style"), `animation-delay: ${i * 45}ms`));
        assert.equal(h.$$(".pin b").length, 0);
      });
    });
  }
});

test("header: name, initials, colour, shop; defaults for no name and a bad colour", async (t) => {
  const casos = [
    { nombre: "named", s: solicitud("a", "ana maría lópez", "#A1B2C3"), strong: "ana maría lópez", ini: "AM", color: "#A1B2C3" },
    { nombre: "no name, colour name", s: solicitud("a", undefined, "red"), strong: "Empleada", ini: "?", color: "#5c4fe6" },
    { nombre: "empty name, injected colour", s: solicitud("a", "", '#123456" onclick="x'), strong: "Empleada", ini: "?", color: "#5c4fe6" },
    { nombre: "hostile name", s: solicitud("a", "<img src=x onerror=alert(1)> Eva", "#abc"), strong: "<img src=x onerror=alert(1)> Eva", ini: "<S", color: "#5c4fe6" },
  ];
  for (const caso of casos) {
    await t.test(caso.nombre, async () => {
      await conCodigo([caso.s], { pin: "1", ventana: 1, cambia_en_ms: 30000 }, async (h) => {
        assert.equal(h.texto(".pop-nombre strong"), caso.strong);
        assert.equal(h.texto(".avatar"), caso.ini);
        assert.equal(h.$(".avatar").getAttribute("style"), "background: " + caso.color);
        assert.equal(h.texto(".pop-nombre small"), "Código para fichar · Tienda Centro");
        assert.equal(h.$$("img").length, 0);
        assert.equal(h.$$("[onclick]").length, 0);
        const caja = h.$(".popup");
        assert.equal(caja.className, "popup entra");
        assert.equal(caja.getAttribute("role"), "dialog");
        assert.equal(caja.getAttribute("aria-label"), "Código para fichar");
        assert.equal(h.$("#cerrar").getAttribute("aria-label"), "Cerrar");
      });
    });
  }
});

test("the next line lists the others as plain text, and hides when no one is next", async () => {
  const solicitudes = [solicitud("a", "Ana"), solicitud("b", "<i>Bea</i>"), solicitud("c", undefined), solicitud("d", "Dani")];
  await conCodigo(solicitudes, { pin: "1", ventana: 1, cambia_en_ms: 30000 }, async (h) => {
    const linea = h.$("#siguientes");
    assert.equal(linea.hidden, false);
    assert.equal(linea.textContent, "Después: <i>Bea</i>, Dani");
    assert.equal(h.$$("#siguientes i").length, 0);
    const digitosAntes = h.$$(".pin span");
    await h.espera({ solicitudes: [solicitud("a", "Ana")] });
    assert.equal(h.$("#siguientes"), linea);
    assert.equal(linea.hidden, true);
    assert.equal(linea.textContent, "");
    assert.ok(mismos(h.$$(".pin span"), digitosAntes), "a new list does not replay the digits");
  });
});

test("a queue of 10 000 lists whole names up to what one line can show, then an ellipsis", async () => {
  const otras = Array.from({ length: 9999 }, (_, i) => solicitud("s" + i, "Empleada " + i));
  await conCodigo([solicitud("a", "Ana"), ...otras], { pin: "1", ventana: 1, cambia_en_ms: 30000 }, async (h) => {
    const texto = h.texto("#siguientes");
    assert.ok(texto.startsWith("Después: Empleada 0, Empleada 1, Empleada 2,"), texto.slice(0, 60));
    assert.ok(texto.endsWith(", …"), texto.slice(-20));
    assert.ok(texto.length > 300 && texto.length <= 403, String(texto.length));
    const nombres = texto.slice("Después: ".length, -", …".length).split(", ");
    nombres.forEach((n, i) => assert.equal(n, "Empleada " + i));
    // a list that fits is never cut
    await h.espera({ solicitudes: [solicitud("a", "Ana"), ...otras.slice(0, 3)] });
    assert.equal(h.texto("#siguientes"), "Después: Empleada 0, Empleada 1, Empleada 2");
  });
});

test("a renewal with the same window number keeps the digit elements", async () => {
  await conCodigo([solicitud("a", "Ana")], { pin: "111111", ventana: 7, cambia_en_ms: 1000 }, async (h) => {
    const antes = h.$$(".pin span");
    const caja = h.$(".popup");
    await h.avanzar(1300);
    await h.codigo({ pin: "111111", ventana: 7, cambia_en_ms: 25000 });
    assert.ok(mismos(h.$$(".pin span"), antes), "same digit elements");
    assert.equal(h.$(".popup"), caja);
    // the new timing takes effect on the next frame
    await h.avanzar(20);
    assert.equal(h.texto("#segundos"), "25");
  });
});

test("another PIN under the same or no window number replaces the digits", async () => {
  const casos = [
    { nombre: "same number", antes: { ventana: 7 }, despues: { ventana: 7 } },
    { nombre: "no number", antes: {}, despues: {} },
  ];
  for (const caso of casos) {
    await conCodigo([solicitud("a", "Ana")], { pin: "111111", cambia_en_ms: 1000, ...caso.antes }, async (h) => {
      await h.avanzar(1300);
      await h.codigo({ pin: "222222", cambia_en_ms: 25000, ...caso.despues });
      assert.equal(h.$$(".pin span").map((e) => e.textContent).join(""), "222222", caso.nombre);
    });
  }
});

test("ring and seconds by the time left", async () => {
  await conCodigo([solicitud("a", "Ana")], { pin: "1", ventana: 1, cambia_en_ms: 40000 }, async (h) => {
    const arco = h.$("#arco");
    assert.equal(arco.getAttribute("stroke-dasharray"), String(h.pagina.CIRC));
    assert.equal(arco.getAttribute("stroke-dashoffset"), "0", "whole before the first frame");
    assert.equal(h.texto("#segundos"), "30");

    // the code arrived when the display was painted; the countdown reads the monotonic clock,
    // moved here without running timers, then one frame is drawn
    const recibido = h.window.performance.now();
    let mono = recibido;
    h.window.performance.now = () => mono;
    const C = h.pagina.CIRC;
    const casos = [
      { queda: 31000, offset: 0, seg: "31", urgente: false },
      { queda: 15000, offset: C / 2, seg: "15", urgente: false },
      { queda: 5000, offset: C * (1 - 5000 / 30000), seg: "5", urgente: false },
      { queda: 4999, offset: C * (1 - 4999 / 30000), seg: "5", urgente: true },
      { queda: 1, offset: C * (1 - 1 / 30000), seg: "1", urgente: true },
      { queda: 0, offset: C, seg: "·", urgente: true },
      { queda: -5000, offset: C, seg: "·", urgente: true },
      // a clock that went back (no monotonic clock does): the whole time, not more
      { queda: 40000 + 30 * 86400000, offset: 0, seg: "40", urgente: false },
    ];
    for (const caso of casos) {
      mono = recibido + 40000 - caso.queda;
      h.pagina.tic();
      assert.ok(Math.abs(Number(arco.getAttribute("stroke-dashoffset")) - caso.offset) < 0.01, `offset at ${caso.queda}`);
      assert.equal(h.texto("#segundos"), caso.seg, `seconds at ${caso.queda}`);
      assert.equal(arco.classList.contains("urgente"), caso.urgente, `urgent at ${caso.queda}`);
    }
  });
});

test("a code that is already over counts down one second, then is renewed, never faster", async (t) => {
  const casos = [
    { nombre: "cambia_en_ms 0", codigo: { pin: "1", ventana: 1, cambia_en_ms: 0 } },
    { nombre: "cambia_en_ms -0", codigo: '{"pin":"1","ventana":1,"cambia_en_ms":-0}' },
    { nombre: "cambia_en_ms negative", codigo: { pin: "1", ventana: 1, cambia_en_ms: -30000 } },
    { nombre: "caduca_en_s 0", codigo: { pin: "1", ventana: 1, caduca_en_s: 0 } },
  ];
  for (const caso of casos) {
    await t.test(caso.nombre, async () => {
      await conCodigo([solicitud("a", "Ana")], caso.codigo, async (h) => {
        const C = h.pagina.CIRC;
        await h.avanzar(100);
        assert.equal(h.texto("#segundos"), "1");
        const offset = Number(h.$("#arco").getAttribute("stroke-dashoffset"));
        assert.ok(Math.abs(offset - C * (1 - 900 / 30000)) < 0.6, `offset ${offset}`);
        assert.ok(h.$("#arco").classList.contains("urgente"));
        await h.avanzar(900);
        assert.equal(h.texto("#segundos"), "·");
        assert.equal(Number(h.$("#arco").getAttribute("stroke-dashoffset")), Math.round(C * 100) / 100);
        // renewed 1300 ms after the answer, each further answer alike: ten codes in 13 s
        for (let i = 0; i < 10; i++) {
          await h.avanzar(i === 0 ? 299 : 1299);
          assert.equal(h.pendientes("/codigo").length, 0, `not before 1300 ms (code ${i + 1})`);
          await h.avanzar(1);
          await h.codigo(caso.codigo);
        }
        assert.equal(h.enviadas("/codigo").length, 11);
        assert.equal(h.invocados("mostrar_popup").length, 11);
        await h.avanzar(100);
        assert.equal(h.texto("#segundos"), "1", "the ring counts each code down again");
      });
    });
  }
});

test("without cambia_en_ms the ring counts down to the renewal that caduca_en_s times", async (t) => {
  const casos = [
    { nombre: "caduca_en_s 12", codigo: { pin: "1", ventana: 1, caduca_en_s: 12 }, total: 12000 },
    { nombre: "cambia_en_ms null", codigo: { pin: "1", ventana: 1, cambia_en_ms: null, caduca_en_s: 20 }, total: 20000 },
    { nombre: "no timing at all", codigo: { pin: "1", ventana: 1 }, total: 30000 },
  ];
  for (const caso of casos) {
    await t.test(caso.nombre, async () => {
      await conCodigo([solicitud("a", "Ana")], caso.codigo, async (h) => {
        const C = h.pagina.CIRC;
        await h.avanzar(caso.total - 9950);
        assert.equal(h.texto("#segundos"), "10");
        const offset = Number(h.$("#arco").getAttribute("stroke-dashoffset"));
        assert.ok(Math.abs(offset - C * (1 - 9950 / 30000)) < 0.6, `offset ${offset}`);
        await h.avanzar(10000);
        assert.equal(h.texto("#segundos"), "·", "run out when the renewal is due");
        assert.equal(h.pendientes("/codigo").length, 0);
        await h.avanzar(250);
        assert.equal(h.pendientes("/codigo").length, 1, "renewal 300 ms later");
      });
    });
  }
});

test("the frame loop writes only what changed", async () => {
  await conCodigo([solicitud("a", "Ana")], { pin: "1", ventana: 1, cambia_en_ms: 30000 }, async (h) => {
    await h.avanzar(20); // first frame after the paint
    const cambios = [];
    const observador = new h.window.MutationObserver((lista) => {
      for (const m of lista) cambios.push(m.type === "attributes" ? m.attributeName : m.type);
    });
    observador.observe(h.$("#segundos"), { childList: true, characterData: true, subtree: true });
    observador.observe(h.$("#arco"), { attributes: true });
    // frames within one second: only the arc's offset moves
    await h.avanzar(400);
    observador.takeRecords().forEach((m) => cambios.push(m.type === "attributes" ? m.attributeName : m.type));
    assert.ok(cambios.length > 0);
    assert.ok(cambios.every((c) => c === "stroke-dashoffset"), cambios.join(","));
    observador.disconnect();
    // with no time left (the renewal still on its way) nothing is written at all
    await h.avanzar(30000 - 420 + 400);
    assert.equal(h.texto("#segundos"), "·");
    assert.equal(h.pendientes("/codigo").length, 1);
    const quieto = new h.window.MutationObserver(() => {});
    quieto.observe(h.$("#arco"), { attributes: true });
    quieto.observe(h.$("#segundos"), { childList: true, characterData: true, subtree: true });
    await h.avanzar(1000);
    assert.deepEqual(quieto.takeRecords(), []);
    quieto.disconnect();
  });
});

test("a whole countdown: the ring moves by a device pixel or more or with the seconds, and nothing wakes up in between", async (t) => {
  for (const dpr of [1, 2]) {
    await t.test(`device pixel ratio ${dpr}`, async () => {
      await conCodigo([solicitud("a", "Ana")], { pin: "1", ventana: 1, cambia_en_ms: 30000 }, async (h) => {
        h.window.devicePixelRatio = dpr;
        // every wake-up the page asks for: animation frames and timers (no request is
        // sent or answered during the 30 s, so the timers are the countdown's)
        let marcos = 0;
        let timers = 0;
        const pedirMarco = h.window.requestAnimationFrame;
        h.window.requestAnimationFrame = (fn) => {
          marcos += 1;
          return pedirMarco(fn);
        };
        const ponerTimer = h.window.setTimeout;
        h.window.setTimeout = (fn, ms) => {
          timers += 1;
          return ponerTimer(fn, ms);
        };
        const arco = h.$("#arco");
        // every write with the step (fake milliseconds since the display) it came in
        const escritos = { offsets: [], segundos: [], clases: [], otros: [] };
        let ahora = 0;
        const anotar = (lista) => {
          for (const m of lista) {
            if (m.target === arco && m.attributeName === "stroke-dashoffset") {
              escritos.offsets.push({ ms: ahora, o: Number(arco.getAttribute("stroke-dashoffset")) });
            } else if (m.target === arco && m.attributeName === "class") escritos.clases.push(arco.getAttribute("class"));
            else if (m.target.parentNode === h.$("#segundos") || m.target === h.$("#segundos")) {
              escritos.segundos.push({ ms: ahora, texto: h.texto("#segundos") });
            } else escritos.otros.push(ahora + " " + m.type + " " + (m.attributeName || m.target.id || m.target.nodeName));
          }
        };
        const observador = new h.window.MutationObserver(anotar);
        observador.observe(h.app(), { attributes: true, characterData: true, childList: true, subtree: true });

        // 10 ms slices: two writes in one slice came from one step (the steps are
        // at least a frame apart)
        for (ahora = 10; ahora <= 31000; ahora += 10) {
          await h.avanzar(10);
          anotar(observador.takeRecords());
        }

        const C = h.pagina.CIRC;
        const paso = 1 / ((54 / 56) * dpr); // one device pixel along the ring
        // the PIN leaves 700 ms after its time is up, the renewal (asked at 30.3 s) unanswered
        assert.deepEqual(escritos.otros, ["30700 childList zona"]);
        assert.deepEqual(escritos.clases, ["arco urgente"]);
        assert.deepEqual(
          escritos.segundos.map((e) => e.texto),
          [...Array.from({ length: 29 }, (_, i) => String(29 - i)), "·"]
        );
        const conSegundos = new Set(escritos.segundos.map((e) => e.ms));
        // the arc moves with every change of the seconds, so both are painted at once
        for (const { ms } of escritos.segundos) {
          assert.ok(escritos.offsets.some((e) => e.ms === ms), `the arc did not move with the seconds at ${ms} ms`);
        }
        assert.ok(Math.abs(escritos.offsets.at(-1).o - C) < 0.01, "the arc is gone at the end");
        // on its own, the arc moves a whole device pixel
        escritos.offsets.slice(0, -1).forEach(({ ms, o }, i, lista) => {
          const antes = i === 0 ? 0 : lista[i - 1].o;
          assert.ok(o > antes, `step ${i}: ${antes} -> ${o}`);
          if (!conSegundos.has(ms)) assert.ok(o - antes >= paso - 0.01, `step ${i} at ${ms} ms: ${antes} -> ${o}`);
        });
        // a paint for each pixel, plus at most one a second where a second starts afresh
        const movimientos = Math.ceil(C / paso);
        assert.ok(escritos.offsets.length <= movimientos + 31, `${escritos.offsets.length} writes`);
        assert.ok(escritos.offsets.length >= movimientos / 2, `${escritos.offsets.length} writes`);
        // one wake-up per visible change (the arc's, the seconds'), not one every 16 ms
        assert.equal(marcos, 0);
        assert.ok(timers <= escritos.offsets.length + 34, `${timers} timers`);

        // once the code has run out nothing is drawn or scheduled until the next paint
        const antes = timers;
        await h.avanzar(5000);
        assert.equal(timers, antes);
        assert.deepEqual(observador.takeRecords(), []);
        observador.disconnect();
      });
    });
  }
});

test("a hidden page schedules no countdown; shown again, the ring catches up at once", async () => {
  await conCodigo([solicitud("a", "Ana")], { pin: "1", ventana: 1, cambia_en_ms: 30000 }, async (h) => {
    await h.avanzar(1000);
    const ocultar = (oculta) => {
      Object.defineProperty(h.document, "hidden", { value: oculta, configurable: true });
      h.document.dispatchEvent(new h.window.Event("visibilitychange"));
    };
    ocultar(true);
    const observador = new h.window.MutationObserver(() => {});
    observador.observe(h.app(), { attributes: true, characterData: true, childList: true, subtree: true });
    await h.avanzar(10000);
    assert.deepEqual(observador.takeRecords(), [], "nothing written while hidden");
    assert.equal(h.texto("#segundos"), "29");

    ocultar(false);
    await h.avanzar(20);
    assert.equal(h.texto("#segundos"), "19");
    const C = h.pagina.CIRC;
    assert.ok(Math.abs(Number(h.$("#arco").getAttribute("stroke-dashoffset")) - C * (11020 / 30000)) < 0.6);
    observador.disconnect();
  });
});

test("the displays carry no CSS custom property on any element", async () => {
  // WebKitGTK never frees what it keeps for an element built with a custom property in its
  // style; the code display builds its digits and avatar anew with every code.
  const h = await mostrando([solicitud("a", "Ana", "#A1B2C3"), solicitud("b", "Bea")], { pin: "123456", ventana: 1, cambia_en_ms: 1000 });
  const sinPropias = (donde) => {
    for (const el of h.$$("*")) {
      const propias = Array.from({ length: el.style.length }, (_, i) => el.style[i]).filter((p) => p.startsWith("--"));
      assert.deepEqual(propias, [], `${donde}: <${el.tagName.toLowerCase()} class="${el.getAttribute("class")}">`);
      assert.doesNotMatch(el.getAttribute("style") || "", /--/, donde);
    }
  };
  await cerrando(h, async () => {
    sinPropias("code display");
    await h.avanzar(1300);
    await h.codigo({ pin: "654321", ventana: 2, cambia_en_ms: 30000 });
    assert.equal(digitos(h), "654321", "the renewal replaced the digits");
    sinPropias("renewed digits");
    await h.espera({ solicitudes: [solicitud("b", "Bea")], fichadas: [{ id: "a", name: "Ana" }] });
    sinPropias("confirmation");
    await h.avanzar(1900);
    await h.codigo({ pin: "111111", ventana: 1, cambia_en_ms: 30000 });
    assert.equal(h.texto(".pop-nombre strong"), "Bea");
    sinPropias("next display");
    await h.espera({ solicitudes: [], fichadas: [{ id: "b", name: "Bea" }] });
    await h.avanzar(1900);
    assert.equal(h.enCodigo(), false);
    sinPropias("linked view");
  });
});
