"use strict";
// Answers the service should never give, call by call, and what the screen does
// next: every loop lives on, the held list is kept or replaced, a failed call is
// retried or backs off, the user is told.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { conPagina, conEnlazada, solicitud, SIN_CONEXION, INFO } = require("./harness");

const ANA = solicitud("a", "Ana");
const BEA = solicitud("b", "Bea");
const CODIGO = { pin: "123456", ventana: 1, cambia_en_ms: 20000 };

const nombreEnPantalla = (h) => h.texto(".pop-nombre strong");
const digitos = (h) => h.$$(".pin span").map((s) => s.textContent).join("");
// The ids the screen holds, as its next wait lists them in `tengo`.
const tengo = (h) => decodeURIComponent(h.pendiente("/espera").ruta.split("tengo=")[1]).split(",").filter((id) => id !== "");
const lineas = (h) => h.registros.map((r) => r.texto);

// How a case answers the pending request.
const json = (cuerpo) => (p) => p.responder(200, cuerpo);
const crudo = (texto) => (p) => p.responder(200, texto);
const cortado = (p) => p.cortar(200);

test("malformed wait answers", async (t) => {
  // Ana's code is on screen and Bea waits when the case's answer comes.
  const casos = [
    { nombre: "not JSON", da: crudo("<html>proxy</html>"), guarda: true },
    { nombre: "body cut after the head", da: cortado, guarda: true },
    { nombre: "empty body", da: crudo(""), guarda: true },
    { nombre: "JSON null", da: crudo("null"), guarda: true },
    { nombre: "JSON list", da: crudo('[{"id":"x"}]'), guarda: true },
    { nombre: "JSON text", da: crudo('"solicitudes"'), guarda: true },
    { nombre: "solicitudes not a list", da: json({ solicitudes: { a: ANA } }), guarda: true },
    { nombre: "solicitudes a text", da: json({ solicitudes: "a,b" }), guarda: true },
    {
      nombre: "empty object: the list empties",
      da: json({}),
      ids: [],
      luego: (h) => {
        assert.equal(h.enCodigo(), false);
        assert.equal(h.invocados("ocultar_popup").length, 1);
      },
    },
    { nombre: "solicitudes null counts as none", da: json({ solicitudes: null }), ids: [] },
    {
      nombre: "bad entries are left out, the rest is used",
      da: json({
        solicitudes: [null, 5, "x", [], { id: null }, { id: {} }, { id: "" }, { empleada: { name: "Sin id" } },
          ANA, { id: "c", empleada: "Cris" }, { id: 7, empleada: { name: "Siete", color_hex: 12 } },
          { id: "d", empleada: { name: 3 } }],
      }),
      ids: ["a", "c", "7", "d"],
      luego: (h) => {
        assert.equal(nombreEnPantalla(h), "Ana");
        assert.equal(digitos(h), "123456", "Ana's code stays");
        assert.equal(h.texto("#siguientes"), "Después: Siete", "nameless ones are not listed");
        assert.equal(h.pendiente("/espera").ruta, "/espera?tengo=a%2Cc%2C7%2Cd");
      },
    },
    {
      nombre: "fichadas not a list is ignored",
      da: json({ solicitudes: [ANA, BEA], fichadas: { id: "a" } }),
      ids: ["a", "b"],
      luego: (h) => {
        assert.equal(h.$(".hecho"), null);
        assert.equal(nombreEnPantalla(h), "Ana");
      },
    },
    {
      nombre: "bad clock-ins are skipped; a name that is not text shows none",
      da: json({ solicitudes: [BEA], fichadas: [null, 3, "a", { id: "a", name: { n: "Ana" } }] }),
      ids: ["b"],
      luego: (h) => {
        assert.equal(h.texto(".hecho h2"), "¡Fichaje hecho!");
        assert.equal(h.texto(".hecho p"), "");
      },
    },
  ];
  for (const caso of casos) {
    await t.test(caso.nombre, async () => {
      await conEnlazada(async (h) => {
        await h.espera({ solicitudes: [ANA, BEA] });
        await h.codigo(CODIGO);
        caso.da(h.pendiente("/espera"));
        await h.flush();
        if (caso.guarda) {
          assert.equal(h.enCodigo(), true);
          assert.equal(nombreEnPantalla(h), "Ana");
          assert.equal(digitos(h), "123456", "the code she is typing stays");
          assert.match(lineas(h).at(-1), /^desconectada \(sin conexión(: cortada)?\): nueva espera en 2000 ms$/);
          await h.avanzar(1999);
          assert.equal(h.pendientes("/espera").length, 0, "backs off");
          await h.avanzar(1);
          assert.deepEqual(tengo(h), ["a", "b"], "held list kept");
        } else {
          assert.equal(h.pendientes("/espera").length, 1, "next wait at once");
          assert.deepEqual(tengo(h), caso.ids);
          assert.ok(!lineas(h).some((l) => l.startsWith("desconectada")), "still connected");
          if (caso.luego) caso.luego(h);
        }
        assert.deepEqual(h.avisos, [], "nothing unexpected");
      });
    });
  }
});

test("malformed code answers", async (t) => {
  const casos = [
    { nombre: "no pin", da: json({ ventana: 1, cambia_en_ms: 20000 }) },
    { nombre: "empty pin", da: json({ pin: "", ventana: 1 }) },
    { nombre: "blank pin", da: json({ pin: "   ", ventana: 1 }) },
    { nombre: "pin null", da: json({ pin: null }) },
    { nombre: "pin an object", da: json({ pin: { v: 1 } }) },
    { nombre: "pin a list", da: json({ pin: [1, 2] }) },
    { nombre: "pin true", da: json({ pin: true }) },
    { nombre: "pin a fraction", da: json({ pin: 12.5 }) },
    { nombre: "pin negative", da: json({ pin: -3 }) },
    // more than the display can show: thirteen characters, many digits, a number from 10^12 on
    { nombre: "pin of 13 characters", da: json({ pin: "1234567890123", ventana: 1 }) },
    { nombre: "pin of 100 000 digits", da: json({ pin: "7".repeat(1e5), ventana: 1 }) },
    { nombre: "pin 10^12", da: json({ pin: 1e12, ventana: 1 }) },
    { nombre: "pin 1e21", da: json({ pin: 1e21, ventana: 1 }) },
    { nombre: "pin 2^53", da: json({ pin: 2 ** 53, ventana: 1 }) },
    { nombre: "pin beyond a double", da: crudo('{"pin":1e400,"ventana":1}') },
    { nombre: "pin 1.5", da: json({ pin: 1.5, ventana: 1 }) },
    { nombre: "not JSON", da: crudo("<html></html>") },
    { nombre: "JSON list", da: crudo('[{"pin":"123456"}]') },
    { nombre: "body cut after the head", da: cortado },
    { nombre: "pin 0", da: json({ pin: 0, ventana: 1, cambia_en_ms: 20000 }), ve: "000000" },
    { nombre: "pin -0", da: crudo('{"pin":-0,"ventana":1}'), ve: "000000" },
    { nombre: "pin of 12 characters", da: json({ pin: "12345678901\u0301" }), ve: "12345678901\u0301" },
    { nombre: "pin 10^12 - 1", da: json({ pin: 1e12 - 1 }), ve: "999999999999" },
    { nombre: "pin with bad timing", da: json({ pin: 42, ventana: "x", cambia_en_ms: "pronto" }), ve: "000042" },
  ];
  for (const caso of casos) {
    await t.test(caso.nombre, async () => {
      await conEnlazada(async (h) => {
        await h.espera({ solicitudes: [ANA] });
        const vista = h.$("section.principal");
        caso.da(h.pendiente("/codigo"));
        await h.flush();
        if (caso.ve) {
          assert.equal(h.enCodigo(), true);
          assert.equal(digitos(h), caso.ve);
        } else {
          assert.equal(h.enCodigo(), false, "nothing shown");
          assert.equal(h.invocados("mostrar_popup").length, 0);
          assert.equal(h.$("section.principal"), vista, "the linked view stays");
          await h.avanzar(2999);
          assert.equal(h.pendientes("/codigo").length, 0);
          await h.avanzar(1);
          assert.equal(h.pendiente("/codigo").ruta, "/codigo?solicitud=a", "asked again after 3000 ms");
        }
        assert.equal(h.invocados("guardar_token").length, 0, "still linked");
        assert.deepEqual(h.avisos, []);
      });
    });
  }
});

test("a renewal without a pin keeps the last code on screen and is retried in 3000 ms", async () => {
  await conEnlazada(async (h) => {
    await h.espera({ solicitudes: [ANA] });
    await h.codigo(CODIGO);
    await h.avanzar(20300);
    await h.codigo({ ventana: 2, cambia_en_ms: 30000 });
    assert.equal(digitos(h), "123456");
    assert.equal(h.invocados("mostrar_popup").length, 1, "not raised for a code that is not there");
    await h.avanzar(3000);
    await h.codigo({ pin: "654321", ventana: 2, cambia_en_ms: 30000 });
    assert.equal(digitos(h), "654321");
  });
});

test("malformed pairing answers", async (t) => {
  const SIN_TOKEN = "Vantel no ha terminado el enlace. Prueba otra vez";
  const casos = [
    { nombre: "no token", da: json({ local: { name: "L" } }), msg: SIN_TOKEN },
    { nombre: "empty token", da: json({ token: "" }), msg: SIN_TOKEN },
    { nombre: "blank token", da: json({ token: "  " }), msg: SIN_TOKEN },
    { nombre: "token a number", da: json({ token: 12345 }), msg: SIN_TOKEN },
    { nombre: "token an object", da: json({ token: { t: "x" } }), msg: SIN_TOKEN },
    { nombre: "not JSON", da: crudo("<html>ok</html>"), msg: SIN_TOKEN },
    { nombre: "body cut after the head", da: cortado, msg: SIN_CONEXION },
    // a token must travel in a header as it is: visible ASCII, no spaces, not too long
    { nombre: "token with CR LF", da: json({ token: "SECRETO\r\nX-Otra: 1" }), msg: SIN_TOKEN },
    { nombre: "token with a line feed at the end", da: json({ token: "SECRETO\n" }), msg: SIN_TOKEN },
    { nombre: "token with DEL", da: json({ token: "SECRETO\u007f" }), msg: SIN_TOKEN },
    { nombre: "token with a NUL", da: json({ token: "SECRETO\u0000def" }), msg: SIN_TOKEN },
    { nombre: "token of 4097 characters", da: json({ token: "SECRETO" + "t".repeat(4090) }), msg: SIN_TOKEN },
  ];
  for (const caso of casos) {
    await t.test(caso.nombre, async () => {
      await conPagina({ latido: null }, async (h) => {
        h.$("#codigo").value = "ABCD-1234";
        h.clic("#enlazar");
        await h.flush();
        caso.da(h.pendiente("/enlazar"));
        await h.flush();
        assert.equal(h.texto("#error"), caso.msg);
        assert.ok(h.$("#codigo").classList.contains("mal"));
        assert.equal(h.$("#enlazar").disabled, false);
        assert.equal(h.texto("#enlazar"), "Enlazar");
        assert.equal(h.invocados("guardar_token").length, 0, "nothing stored");
        assert.ok(h.registros.every((r) => !r.texto.includes("SECRETO")), "the token is never logged");
        assert.ok(h.$("#form-enlace"), "still unpaired");
        assert.equal(h.window.localStorage.getItem("vantel-pantalla"), null);
        assert.equal(h.enviadas("/espera").length, 0);

        // the form takes the next code
        h.$("#codigo").value = "WXYZ-0001";
        h.clic("#enlazar");
        await h.flush();
        assert.equal(h.pendiente("/enlazar").body, '{"codigo_enlace":"WXYZ-0001"}');
        await h.responder("/enlazar", 200, { token: "tok-2", org: "Org", local: 5, pantalla: { name: {} } });
        assert.deepEqual(h.invocados("guardar_token").map((l) => l.args), [{ token: "tok-2" }]);
        assert.equal(h.texto(".tarjeta h2"), "Local", "names that are not text are not shown");
        assert.equal(h.texto(".tarjeta .sub"), "");
        assert.equal(h.pendiente("/espera").headers.Authorization, "Bearer tok-2");
      });
    });
  }
});

test("a token without control characters, up to 4096 characters, is stored and sent as it came", async (t) => {
  const visibles = Array.from({ length: 94 }, (_, i) => String.fromCharCode(0x21 + i)).join("");
  const casos = [
    { nombre: "every visible character", token: visibles },
    { nombre: "4096 characters", token: "a.b-c_" + "x".repeat(4090) },
    { nombre: "inner spaces and a tab", token: "tok en\t42" },
    { nombre: "beyond ASCII", token: "tok-tökén" },
  ];
  for (const caso of casos) {
    await t.test(caso.nombre, async () => {
      await conPagina({ latido: null }, async (h) => {
        h.$("#codigo").value = "ABCD-1234";
        h.clic("#enlazar");
        await h.flush();
        await h.responder("/enlazar", 200, { token: caso.token });
        assert.deepEqual(h.invocados("guardar_token").map((l) => l.args), [{ token: caso.token }]);
        assert.equal(h.pendiente("/espera").headers.Authorization, "Bearer " + caso.token);
      });
    });
  }
});

test("malformed heartbeat answers", async (t) => {
  const CONECTADO = "Conectado a Vantel";
  const SIN_CONEXION = "Sin conexión. Reintentando…";
  const casos = [
    // an answer that is not an object is a failed beat: the names stay
    { nombre: "not JSON", da: crudo("<html></html>"), pill: SIN_CONEXION, h2: "Tienda Centro", sub: "Panadería Sol · Caja 1" },
    { nombre: "JSON list", da: crudo("[1]"), pill: SIN_CONEXION, h2: "Tienda Centro", sub: "Panadería Sol · Caja 1" },
    { nombre: "body cut after the head", da: cortado, pill: SIN_CONEXION, h2: "Tienda Centro", sub: "Panadería Sol · Caja 1" },
    // a success without members, as the service may send: names go, screen connected
    { nombre: "empty object", da: json({}), pill: CONECTADO, h2: "Local", sub: "" },
    {
      nombre: "members of the wrong type",
      da: json({ org: "Org", local: 5, pantalla: { name: { x: 1 } }, codigo_pc_activo: "no" }),
      pill: CONECTADO,
      h2: "Local",
      sub: "",
    },
    {
      nombre: "names that show nothing",
      da: json({ org: { name: "\u200B\u200D" }, local: { name: "\u202E\u200F " }, pantalla: { name: "Caja 9" } }),
      pill: CONECTADO,
      h2: "Local",
      sub: " · Caja 9",
    },
  ];
  for (const caso of casos) {
    await t.test(caso.nombre, async () => {
      await conEnlazada({ latido: null }, async (h) => {
        caso.da(h.pendiente("/latido"));
        await h.flush();
        assert.equal(h.texto(".estado"), caso.pill);
        assert.equal(h.texto(".tarjeta h2"), caso.h2);
        assert.equal(h.texto(".tarjeta .sub"), caso.sub);
        assert.ok(!h.$(".nota").classList.contains("alerta"), "only false switches codes off");
        assert.equal(h.invocados("guardar_token").length, 0, "still linked");
        await h.avanzar(59999);
        assert.equal(h.pendientes("/latido").length, 0);
        await h.avanzar(1);
        assert.equal(h.pendientes("/latido").length, 1, "next beat a minute later");
        assert.equal(h.pendientes("/espera").length, 1, "the wait goes on");
      });
    });
  }
});

test("an error of the page while handling an answer costs one round, never the loop", async (t) => {
  // `falla` names a function of the page that throws once.
  const casos = [
    {
      nombre: "wait",
      falla: "recibir",
      inicio: (h) => h.espera({ solicitudes: [ANA] }),
      despues: async (h) => {
        assert.equal(h.texto(".estado"), "Sin conexión. Reintentando…");
        await h.avanzar(1999);
        assert.equal(h.pendientes("/espera").length, 0);
        await h.avanzar(1);
        await h.espera({ solicitudes: [ANA] });
        assert.equal(h.pendiente("/codigo").ruta, "/codigo?solicitud=a");
      },
    },
    {
      nombre: "heartbeat",
      falla: "guardarInfo",
      inicio: (h) => h.responder("/latido", 200, { local: { name: "X" } }),
      despues: async (h) => {
        assert.equal(h.texto(".estado"), "Sin conexión. Reintentando…");
        await h.avanzar(60000);
        await h.responder("/latido", 200, { local: { name: "X" } });
        assert.equal(h.texto(".estado"), "Conectado a Vantel");
      },
    },
    {
      nombre: "code",
      falla: "mostrarPopup",
      inicio: async (h) => {
        await h.espera({ solicitudes: [ANA] });
        await h.codigo(CODIGO);
      },
      despues: async (h) => {
        await h.avanzar(2999);
        assert.equal(h.pendientes("/codigo").length, 0);
        await h.avanzar(1);
        await h.codigo(CODIGO);
        assert.equal(nombreEnPantalla(h), "Ana");
      },
    },
  ];
  for (const caso of casos) {
    await t.test(caso.nombre, async () => {
      await conEnlazada({ latido: null }, async (h) => {
        h.romper(caso.falla);
        await caso.inicio(h);
        assert.equal(h.avisos.length, 1);
        assert.match(h.avisos[0], /fallo de prueba/);
        await caso.despues(h);
      });
    });
  }
});

test("names that show nothing or start with a control", async (t) => {
  const casos = [
    { nombre: "zero-width only", name: "\u200B\u200C\u2060", strong: "Empleada", ini: "?", visible: false },
    { nombre: "direction marks and spaces only", name: " \u200E\u202E ", strong: "Empleada", ini: "?", visible: false },
    // an override is dropped: it would run on into the text after the name
    { nombre: "leading override", name: "\u202Eana lópez", shown: "ana lópez", strong: "ana lópez", ini: "AL", visible: true },
    { nombre: "zero-width first word", name: "\u200B maría", strong: "\u200B maría", ini: "M", visible: true },
  ];
  for (const caso of casos) {
    await t.test(caso.nombre, async () => {
      await conEnlazada(async (h) => {
        const ella = solicitud("x", caso.name);
        await h.espera({ solicitudes: [ANA, ella] });
        await h.codigo(CODIGO);
        const shown = caso.shown ?? caso.name;
        assert.equal(h.texto("#siguientes"), caso.visible ? "Después: " + shown : "");
        // the clock-in's own name, then her display
        await h.espera({ solicitudes: [ella], fichadas: [{ id: "a", name: caso.name }] });
        assert.equal(h.texto(".hecho p"), caso.visible ? shown : "");
        await h.avanzar(1900);
        await h.codigo(CODIGO);
        assert.equal(nombreEnPantalla(h), caso.strong);
        assert.equal(h.texto(".avatar"), caso.ini);
      });
    });
  }
});

// Every name from the service sits in a bidirectional isolate of its own, without the
// directional controls that would reorder the text beyond it (an override spells
// "Ana \u202Egnp.exe" as "Ana exe.png").
test("every name is isolated, its directional controls dropped", async () => {
  const RLO = "\u202E";
  const info = {
    org: { name: "Org" + RLO + "gro" },
    local: { name: "\u2067Sur" },
    pantalla: { name: "Caja\u202A 3" },
  };
  const aislados = (h, selector) =>
    h.$$(selector + " bdi").map((b) => [b.textContent, /[\u202A-\u202E\u2066-\u2069]/.test(b.textContent)]);
  await conPagina({ token: "t", info, latido: null }, async (h) => {
    assert.deepEqual(aislados(h, ".tarjeta h2"), [["Sur", false]]);
    assert.deepEqual(aislados(h, ".tarjeta .sub"), [["Orggro", false], ["Caja 3", false]]);
    assert.equal(h.texto(".tarjeta .sub"), "Orggro · Caja 3", "the separator outside both");
  });
  await conEnlazada(async (h) => {
    const ella = solicitud("x", "Ana " + RLO + "gnp.exe");
    await h.espera({ solicitudes: [ella] });
    await h.codigo(CODIGO);
    assert.deepEqual(aislados(h, ".pop-nombre strong"), [["Ana gnp.exe", false]]);
    assert.equal(h.texto(".pop-nombre strong"), "Ana gnp.exe");
    assert.match(h.$(".pop-nombre small").innerHTML, /^Código para fichar( · <bdi>[^<]*<\/bdi>)?$/);
    await h.espera({ solicitudes: [], fichadas: [{ id: "x", name: RLO + "Ana" }] });
    assert.deepEqual(aislados(h, ".hecho p"), [["Ana", false]]);
  });
});

// A name of one letter and 100 000 combining accents: WebKit lays such a run out
// for minutes. What any text from the service may become on screen.
const ACENTO = "\u0301";
const MARCAS = "A" + ACENTO.repeat(100000);
const MARCAS_ACOTADO = "A" + ACENTO.repeat(4) + "…";

test("texts from the service are cut to what the display shows, marks held to four", async (t) => {
  await conPagina({ latido: null }, async (h) => {
    const acotar = (v) => h.pagina.acotarTexto(v, 80);
    const compuesto = "María de los Ángeles Fernández-Villaverde de Córdoba y Álvarez de Toledo";
    const casos = [
      { nombre: "short name", v: "Ana", ve: "Ana" },
      { nombre: "accents and ñ", v: "José Núñez-Íñiguez", ve: "José Núñez-Íñiguez" },
      { nombre: "accents as marks", v: "Jose\u0301 Nu\u0303n\u0303ez", ve: "Jose\u0301 Nu\u0303n\u0303ez" },
      { nombre: "stacked marks", v: "Nguye\u0302\u0303n Thi\u0323", ve: "Nguye\u0302\u0303n Thi\u0323" },
      { nombre: "a long compound name", v: compuesto, ve: compuesto },
      { nombre: "four marks kept", v: "a" + ACENTO.repeat(4) + "b", ve: "a" + ACENTO.repeat(4) + "b" },
      { nombre: "five marks", v: "a" + ACENTO.repeat(5) + "b", ve: "a" + ACENTO.repeat(4) + "b" },
      { nombre: "marks without a letter", v: ACENTO.repeat(10), ve: ACENTO.repeat(4) },
      { nombre: "100 000 marks", v: MARCAS, ve: MARCAS_ACOTADO },
      { nombre: "80 characters", v: "x".repeat(80), ve: "x".repeat(80) },
      { nombre: "81 characters", v: "x".repeat(81), ve: "x".repeat(79) + "…" },
      { nombre: "astral characters", v: "\u{1D49C}".repeat(100), ve: "\u{1D49C}".repeat(79) + "…" },
      { nombre: "ten million characters", v: "ab ".repeat(3333334), ve: "ab ".repeat(26) + "a…" },
      { nombre: "not text", v: 5, ve: "" },
      { nombre: "null", v: null, ve: "" },
    ];
    for (const caso of casos) {
      await t.test(caso.nombre, () => {
        const visto = acotar(caso.v);
        assert.equal(visto, caso.ve);
        assert.ok(!/[\uD800-\uDFFF]/u.test(visto), "no half of a character");
      });
    }
  });
});

test("a name of 100 000 marks reaches the screen bounded, on every path", async (t) => {
  const casos = [
    {
      nombre: "employee on the display",
      hace: async (h) => {
        await h.espera({ solicitudes: [solicitud("a", MARCAS)] });
        await h.codigo(CODIGO);
        assert.equal(h.texto(".avatar"), "A");
        assert.equal(digitos(h), "123456");
      },
      sel: ".pop-nombre strong",
      ve: MARCAS_ACOTADO,
    },
    {
      nombre: "next in line",
      hace: async (h) => {
        await h.espera({ solicitudes: [ANA, solicitud("b", MARCAS)] });
        await h.codigo(CODIGO);
      },
      sel: "#siguientes",
      ve: "Después: " + MARCAS_ACOTADO,
    },
    {
      nombre: "clock-in",
      hace: async (h) => {
        await h.espera({ solicitudes: [ANA] });
        await h.codigo(CODIGO);
        await h.espera({ solicitudes: [], fichadas: [{ id: "a", name: MARCAS }] });
      },
      sel: ".hecho p",
      ve: MARCAS_ACOTADO,
    },
    {
      nombre: "shop from a heartbeat, on the display too",
      latido: { local: { name: MARCAS } },
      hace: async (h) => {
        assert.equal(h.texto(".tarjeta h2"), MARCAS_ACOTADO);
        assert.deepEqual(JSON.parse(h.window.localStorage.getItem("vantel-pantalla")), {
          local: { name: MARCAS_ACOTADO },
        });
        await h.espera({ solicitudes: [ANA] });
        await h.codigo(CODIGO);
      },
      sel: ".pop-nombre small",
      ve: "Código para fichar · " + MARCAS_ACOTADO,
    },
    {
      nombre: "organisation and screen from pairing",
      token: null,
      latido: null,
      hace: async (h) => {
        h.$("#codigo").value = "ABCD-1234";
        h.clic("#enlazar");
        await h.flush();
        await h.responder("/enlazar", 200, { token: "tok-2", org: { name: MARCAS }, pantalla: { name: MARCAS } });
      },
      sel: ".tarjeta .sub",
      ve: MARCAS_ACOTADO + " · " + MARCAS_ACOTADO,
    },
    {
      nombre: "names stored by an earlier run",
      info: { org: { name: "Org", extra: "x".repeat(1000) }, local: { name: MARCAS } },
      latido: null,
      hace: async (h) => {
        assert.equal(h.texto(".tarjeta .sub"), "Org");
      },
      sel: ".tarjeta h2",
      ve: MARCAS_ACOTADO,
    },
    {
      nombre: "the reason of a 401",
      hace: (h) => h.responder("/espera", 401, { error: MARCAS }),
      sel: "#error",
      ve: MARCAS_ACOTADO,
    },
  ];
  for (const caso of casos) {
    await t.test(caso.nombre, async () => {
      const opciones = {
        token: caso.token === undefined ? "tok-1" : caso.token,
        info: caso.info || INFO,
        latido: "latido" in caso ? caso.latido : { ...INFO },
      };
      await conPagina(opciones, async (h) => {
        await caso.hace(h);
        assert.equal(h.texto(caso.sel), caso.ve);
        assert.deepEqual(h.avisos, []);
      });
    });
  }
});
