// The page bridge: injected before the page script in every window. Defines window.puente, the
// only way the page reaches the host: commands, events between windows, the window label and
// HTTP requests carried out by the host.
(() => {
    "use strict";
    const canal =
        window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.puente;
    const etiqueta = typeof window.__puenteEtiqueta === "string" ? window.__puenteEtiqueta : "";
    try {
        delete window.__puenteEtiqueta;
    } catch (_) {
    }

    // Refusals arrive as Errors carrying the host's text; the page sees the plain text.
    const texto = (e) => (e && typeof e.message === "string" ? e.message : String(e));
    // The host answers every message with a text, which comes back as the reply's error: a
    // value as VALOR followed by its JSON; a text (a response body) as TEXTO followed by the
    // text itself, or as ESCAPADO followed by the text with its characters outside ASCII (and
    // ESC) written as ESC and the four hex digits of a UTF-16 unit; an HTTP response as
    // RESPUESTA followed by the JSON of its head and then its body as a value or text; a refusal
    // as the plain text, which never starts with any of these marks.
    const VALOR = "\u0001";
    const TEXTO = "\u0002";
    const ESCAPADO = "\u0003";
    const RESPUESTA = "\u0004";
    const UNIDAD = /\u001b([0-9a-f]{4})/g;
    const unidad = (_, hex) => String.fromCharCode(parseInt(hex, 16));
    // A value or text answer, or undefined for a refusal.
    const leer = (t) => {
        if (t.startsWith(TEXTO)) return t.slice(TEXTO.length);
        if (t.startsWith(ESCAPADO)) return t.slice(ESCAPADO.length).replace(UNIDAD, unidad);
        if (t.startsWith(VALOR)) return JSON.parse(t.slice(VALOR.length));
        return undefined;
    };
    // {cabeza, cuerpo}: the head's JSON holds no control character, so it ends at the body's
    // mark.
    const leerRespuesta = (t) => {
        let fin = RESPUESTA.length;
        while (fin < t.length && t.charCodeAt(fin) > 0x1f)
            ++fin;
        return {cabeza : JSON.parse(t.slice(RESPUESTA.length, fin)), cuerpo : leer(t.slice(fin))};
    };
    const enviar = (mensaje) => {
        if (!canal) return Promise.reject("bridge unavailable");
        return canal.postMessage(mensaje).then(
            (valor) => valor,
            (e) => {
                const t = texto(e);
                if (t.startsWith(RESPUESTA)) return leerRespuesta(t);
                const valor = leer(t);
                if (valor === undefined) throw e;
                return valor;
            },
        );
    };

    const oyentes = new Map();
    Object.defineProperty(window, "__puenteEntregar", {
        value : (evento, payload) => {
            const lista = oyentes.get(evento);
            if (!lista) return;
            for (const h of lista.slice()) {
                try {
                    h(Object.freeze({event : evento, payload}));
                } catch (e) {
                    setTimeout(() => { throw e; });
                }
            }
        },
        writable : false,
        configurable : false,
        enumerable : false,
    });

    const invocar = (nombre, args) =>
        enviar({tipo : "invocar", nombre : String(nombre), args : args === undefined ? {} : args})
            .catch((e) => { throw texto(e); });

    const emitir = (evento, payload) => enviar({
                                            tipo : "emitir",
                                            evento : String(evento),
                                            payload : payload === undefined ? null : payload
                                        })
                                            .then(
                                                () => null,
                                                (e) => { throw texto(e); },
                                            );

    // One line in the program's log, under this window's label: nivel "nota" or "depuracion".
    // The host cuts long texts and drops records that come too fast.
    const registrar = (nivel, linea) =>
        enviar({tipo : "registrar", nivel : String(nivel), texto : String(linea)})
            .then(() => null, (e) => { throw texto(e); });

    const escuchar = (evento, handler) => {
        if (typeof handler !== "function") return Promise.reject("handler must be a function");
        const clave = String(evento);
        if (!oyentes.has(clave)) oyentes.set(clave, []);
        oyentes.get(clave).push(handler);
        return Promise.resolve(null);
    };

    // A request that got no answer fails with a TypeError, as fetch does, whose `causa` says
    // why: "reloj" (the service's certificate is out of its dates: this computer's clock),
    // "certificado", "nombre" (the name did not resolve), "proxy_clave" (the proxy asks for a
    // password), "proxy_caido", "cortada" (the connection was closed) or "red" (anything else).
    // The host's text carries it between two CAUSA marks before the message.
    const CAUSA = "\u0005";
    const CAUSAS = new Set(
        [ "reloj", "certificado", "nombre", "proxy_clave", "proxy_caido", "cortada", "red" ]);
    const separarCausa = (t) => {
        const fin = t.startsWith(CAUSA) ? t.indexOf(CAUSA, CAUSA.length) : -1;
        if (fin < 0) return {causa : "red", mensaje : t};
        const causa = t.slice(CAUSA.length, fin);
        return {causa : CAUSAS.has(causa) ? causa : "red", mensaje : t.slice(fin + CAUSA.length)};
    };

    let siguiente = 0;
    const abortado = () => new DOMException("The operation was aborted.", "AbortError");

    const cabeceras = (h) => {
        const out = {};
        if (!h) return out;
        if (typeof h.forEach === "function" && !Array.isArray(h)) {
            h.forEach((v, k) => (out[String(k)] = String(v)));
        } else if (Array.isArray(h)) {
            for (const [k, v] of h)
                out[String(k)] = String(v);
        } else {
            for (const k of Object.keys(h))
                out[k] = String(h[k]);
        }
        return out;
    };

    // fetch-shaped, with the whole body read before it resolves: the host answers once, with
    // the head and the body together. Aborting the signal cancels the request while its head
    // has not arrived; a body already coming is read to its end, without any time limit of its
    // own (the host gives up on a body that stops moving, is not whole some seconds after its
    // head, or grows past its size limit: the request then fails as a lost connection does).
    // `init.repetible: true` (not fetch's) marks a request that does no harm when sent twice, so
    // that the host may send it on a connection it keeps open.
    const pedir = (url, init) => {
        init = init || {};
        const signal = init.signal;
        if (signal && signal.aborted) return Promise.reject(abortado());
        const rid = String(++siguiente);
        const cuerpo = init.body === undefined || init.body === null ? null : String(init.body);
        const alAbortar = () => enviar({tipo : "http_cancelar", rid}).catch(() => {});
        if (signal) signal.addEventListener("abort", alAbortar, {once : true});
        const soltar = () => signal && signal.removeEventListener("abort", alAbortar);
        return enviar({
                   tipo : "http",
                   rid,
                   url : String(url),
                   method : String(init.method || "GET").toUpperCase(),
                   headers : cabeceras(init.headers),
                   body : cuerpo,
                   repetible : init.repetible === true,
               })
            .then(
                ({cabeza, cuerpo}) => {
                    soltar();
                    const status = cabeza.status;
                    const leido = Promise.resolve(cuerpo);
                    return Object.freeze({
                        status,
                        ok : status >= 200 && status <= 299,
                        headers : Object.freeze(Object.assign({}, cabeza.headers)),
                        text : () => leido,
                        json : () => leido.then((t) => JSON.parse(t)),
                    });
                },
                (e) => {
                    soltar();
                    if (signal && signal.aborted) throw abortado();
                    const {causa, mensaje} = separarCausa(texto(e));
                    const error = new TypeError(mensaje);
                    error.causa = causa;
                    throw error;
                },
            );
    };

    Object.defineProperty(window, "puente", {
        value : Object.freeze({etiqueta, invocar, emitir, escuchar, pedir, registrar}),
        writable : false,
        configurable : false,
        enumerable : true,
    });
})();
