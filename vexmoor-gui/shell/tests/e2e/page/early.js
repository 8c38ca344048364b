// Runs before anything the policy refuses, so that every refusal is seen.
window.violations = [];
document.addEventListener("securitypolicyviolation", (event) => {
  window.violations.push({ directive: event.effectiveDirective, blocked: String(event.blockedURI) });
});
