// Served from the app scheme as a file: the policy lets it run.
window.probeFile = "ran";
window.probeViolations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  window.probeViolations.push({ directive: e.effectiveDirective, policy: e.originalPolicy });
});
try {
  eval("window.probeEval = 'ran'");
} catch (e) {
  window.probeEvalError = e.name;
}
window.probeOrigin = "__ORIGEN_SERVICIO__";
window.probeUtf8 = "ñ" === "\u00f1";
