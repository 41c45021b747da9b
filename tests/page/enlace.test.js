"use strict";
// The pairing view: live formatting, validation, submission and its failures.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { conPagina, SIN_CONEXION } = require("./harness");

const FORMATO = "El código tiene 4 letras y 4 números, por ejemplo ABCD-1234";

function teclear(h, texto) {
  const campo = h.$("#codigo");
  campo.value = texto;
  campo.dispatchEvent(new h.window.Event("input", { bubbles: true }));
  return campo.value;
}

test("formatearCodigo and the field's live formatting", async () => {
  const casos = [
    ["abcd", "ABCD"],
    ["abcd1", "ABCD-1"],
    ["abcd12345", "ABCD-1234"],
    ["ab12", "AB"],
    ["abcde", "ABCD"],
    ["abcd1x2", "ABCD-12"],
    ["1234", ""],
    ["ab-cd 12.34", "ABCD-1234"],
    ["ñandú", "AND"],
    ["ABCD-", "ABCD"],
  ];
  await conPagina(async (h) => {
    for (const [tecleado, visto] of casos) {
      assert.equal(h.pagina.formatearCodigo(tecleado), visto, tecleado);
      assert.equal(teclear(h, tecleado), visto, "field: " + tecleado);
    }
    assert.equal(h.$("#codigo").maxLength, 9);
    assert.equal(h.document.activeElement, h.$("#codigo"), "the field has the focus");
  });
});

test("a value that is not a pairing code shows the format message and sends nothing", async () => {
  await conPagina(async (h) => {
    for (const valor of ["ABC-1234", "ABCD-123", "ABCD1234", "", "abcd-1234"]) {
      h.$("#codigo").value = valor;
      h.$("#codigo").classList.remove("mal");
      h.clic("#enlazar");
      await h.flush();
      assert.equal(h.texto("#error"), FORMATO, valor);
      assert.ok(h.$("#codigo").classList.contains("mal"), "shake on " + valor);
      assert.equal(h.$("#enlazar").disabled, false);
    }
    assert.equal(h.peticiones.length, 0);
    // typing takes the shake away but keeps the message
    teclear(h, "abcd1");
    assert.ok(!h.$("#codigo").classList.contains("mal"));
    assert.equal(h.texto("#error"), FORMATO);
  });
});

test("each failure after a valid submission", async (t) => {
  const casos = [
    { nombre: "refused with a reason", falla: (p) => p.responder(401, { error: "Código caducado" }), msg: "Código caducado" },
    { nombre: "refused without a reason", falla: (p) => p.responder(500, "oops"), msg: "Error 500" },
    { nombre: "no network", falla: (p) => p.fallar(), msg: SIN_CONEXION },
    { nombre: "time limit", falla: (_p, h) => h.avanzar(15000), msg: SIN_CONEXION },
    {
      nombre: "token store refuses",
      falla: (p) => p.responder(200, { token: "tok-x", local: { name: "L" } }),
      guardar: () => Promise.reject("disco lleno"),
      msg: "Este ordenador no ha podido guardar el enlace. Pide un código nuevo en Vantel Pro",
    },
    {
      nombre: "token store refuses: the folder cannot be written",
      falla: (p) => p.responder(200, { token: "tok-x", local: { name: "L" } }),
      guardar: () => Promise.reject(new Error("carpeta-no-escribible: /home/tienda/.local/share/es.vantel.fichaje.pantalla")),
      msg:
        "No se puede escribir en la carpeta de este ordenador (/home/tienda/.local/share/es.vantel.fichaje.pantalla): " +
        "el enlace no se ha guardado. Avisa a quien lo administra",
    },
  ];
  for (const caso of casos) {
    await t.test(caso.nombre, async () => {
      const comandos = caso.guardar ? { guardar_token: caso.guardar } : {};
      await conPagina({ comandos }, async (h) => {
        // an earlier failure's message stays while the new call is pending
        h.$("#codigo").value = "AB";
        h.clic("#enlazar");
        h.$("#codigo").value = "WXYZ-0001";
        h.clic("#enlazar");
        await h.flush();
        assert.equal(h.texto("#error"), FORMATO);
        assert.equal(h.$("#enlazar").disabled, true);
        assert.equal(h.texto("#enlazar"), "Enlazando…");
        h.clic("#enlazar"); // disabled: no second call
        await h.flush();
        assert.equal(h.enviadas("/enlazar").length, 1);

        h.$("#codigo").classList.remove("mal");
        await caso.falla(h.pendiente("/enlazar"), h);
        await h.flush();
        assert.equal(h.texto("#error"), caso.msg);
        assert.equal(h.$("#enlazar").disabled, false);
        assert.equal(h.texto("#enlazar"), "Enlazar");
        assert.ok(h.$("#codigo").classList.contains("mal"));
        assert.equal(h.$("#codigo").value, "WXYZ-0001");
        assert.equal(h.window.localStorage.getItem("vantel-pantalla"), null);
        // still unpaired: a repaint shows the form, its code and the message again
        h.pagina.pintar();
        assert.equal(h.$("#codigo").value, "WXYZ-0001");
        assert.equal(h.texto("#error"), caso.msg);
        await h.avanzar(61000);
        assert.equal(h.enviadas("/espera").length + h.enviadas("/latido").length, 0, "no loops");
        const guardados = h.invocados("guardar_token").length;
        assert.equal(guardados, caso.guardar ? 1 : 0);
      });
    });
  }
});

test("a successful pairing stores the token through the host, keeps the names and starts the loops", async () => {
  await conPagina({ latido: null }, async (h) => {
    h.$("#codigo").value = "AB";
    h.clic("#enlazar");
    assert.equal(h.texto("#error"), FORMATO, "an earlier attempt failed");
    h.$("#codigo").value = "ABCD-1234";
    h.clic("#enlazar");
    await h.flush();
    h.pendiente("/enlazar").responder(200, {
      token: "tok-abc",
      org: { name: "Org" },
      local: { name: "Tienda <Sur>" },
      pantalla: { name: "Caja 2" },
    });
    await h.flush();
    assert.deepEqual(h.invocados("guardar_token").map((l) => l.args), [{ token: "tok-abc" }]);
    // linked view, connected at once, with the entrance
    assert.equal(h.$("#form-enlace"), null);
    assert.equal(h.texto("h2"), "Tienda <Sur>");
    assert.equal(h.texto(".estado"), "Conectado a Vantel");
    assert.ok(h.$("section.principal").classList.contains("aparece"));
    assert.equal(h.$("#error"), null, "no error line");
    // names in web storage, the token never
    const guardado = h.window.localStorage.getItem("vantel-pantalla");
    assert.deepEqual(JSON.parse(guardado), {
      org: { name: "Org" },
      local: { name: "Tienda <Sur>" },
      pantalla: { name: "Caja 2" },
    });
    for (let i = 0; i < h.window.localStorage.length; i++) {
      const k = h.window.localStorage.key(i);
      assert.ok(!h.window.localStorage.getItem(k).includes("tok-abc"));
    }
    assert.equal(h.pendiente("/espera").headers.Authorization, "Bearer tok-abc");
    assert.equal(h.pendiente("/latido").headers.Authorization, "Bearer tok-abc");
    assert.equal(h.enviadas("/espera").length, 1, "the loops started once");
    assert.equal(h.enviadas("/latido").length, 1);
  });
});

test("a repaint while the form is shown keeps the typed code and only refreshes the error line", async () => {
  await conPagina(async (h) => {
    teclear(h, "abcd1234");
    h.clic("#enlazar");
    await h.flush();
    await h.responder("/enlazar", 400, { error: "Nuevo motivo <b>" });
    teclear(h, "abcd12");
    const campo = h.$("#codigo");
    h.$("#error").textContent = "";
    h.pagina.pintar();
    assert.equal(h.$("#codigo"), campo);
    assert.equal(campo.value, "ABCD-12");
    assert.equal(h.texto("#error"), "Nuevo motivo <b>");
    assert.equal(h.$("#error b"), null);
  });
});
