// Checks the shell from inside the web view and reports each result to the test program.
"use strict";

const bridge = window.__VEXMOOR__;
const report = (name, ok, detail) =>
  bridge.invoke("report", { name, ok: Boolean(ok), detail: detail === undefined ? "" : String(detail) });
const rejection = (promise) =>
  promise.then(
    (value) => `resolved with ${JSON.stringify(value)}`,
    (error) => error,
  );
const loaded = new Promise((resolve) => window.addEventListener("load", resolve));

async function checkBridge() {
  await report("bridge-global", typeof bridge.invoke === "function" && typeof bridge.listen === "function", Object.keys(bridge));
  const invoke = bridge.invoke;
  const tampered = [];
  for (const [name, attempt] of [
    ["replace invoke", () => { bridge.invoke = null; }],
    ["add member", () => { bridge.extra = 1; }],
    ["replace global", () => { window.__VEXMOOR__ = {}; }],
    ["delete global", () => { delete window.__VEXMOOR__; }],
  ]) {
    try {
      attempt();
      tampered.push(`${name} did not throw`);
    } catch (error) {
      // Strict mode throws on a frozen or non-writable target.
    }
  }
  const intact = Object.isFrozen(bridge) && bridge.invoke === invoke && window.__VEXMOOR__ === bridge && !("extra" in bridge);
  await report("bridge-frozen", intact && tampered.length === 0, tampered.join("; "));
}

async function checkPolicy() {
  await loaded;
  await report("inline-script-refused", window.inlineRan === undefined, window.inlineRan);
  await report("attribute-script-refused", window.attributeRan === undefined, window.attributeRan);
  await report("digest-admitted-script-ran", window.digestRan === true, window.digestRan);
  const seen = JSON.stringify(window.violations);
  const inline = window.violations.some((v) => v.directive.startsWith("script-src") && v.blocked === "inline");
  const remote = window.violations.some((v) => v.blocked.startsWith("http://127.0.0.1:9/"));
  await report("violations-reported", inline && remote, seen);
  const inlineStyle = getComputedStyle(document.getElementById("styled")).color;
  const sheet = getComputedStyle(document.getElementById("sheet")).color;
  await report("styles-apply", inlineStyle === "rgb(1, 2, 3)" && sheet === "rgb(4, 5, 6)", `${inlineStyle} ${sheet}`);
}

async function checkCommands() {
  // Keys in sorted order: the core's JSON object keeps them sorted.
  const sent = { a: 1, list: [1, 2.5, true], none: null, text: "é \"quoted\" \u2028" };
  const echoed = await bridge.invoke("echo", sent);
  await report("invoke-round-trip", JSON.stringify(echoed) === JSON.stringify(sent), JSON.stringify(echoed));
  const ordered = await bridge.invoke("ordered", {});
  await report("result-key-order", Object.keys(ordered).join() === "symbol,connected,depth", Object.keys(ordered));
  const nothing = await bridge.invoke("echo");
  await report("invoke-without-args", JSON.stringify(nothing) === "{}", JSON.stringify(nothing));

  const failed = await rejection(bridge.invoke("fail_with", { text: "Symbol cannot be empty" }));
  await report("reject-with-text", failed === "Symbol cannot be empty", failed);
  const unknown = await rejection(bridge.invoke("no_such_command", {}));
  await report("unknown-command", unknown === "command `no_such_command` not found", unknown);
  const badArg = await rejection(bridge.invoke("needs_depth", { depth: -1 }));
  await report("argument-error", badArg === "invalid arguments for command `needs_depth`: key `depth` must be a non-negative integer", badArg);

  for (const op of ["window.minimize", "window.set_size"]) {
    const refused = await rejection(bridge.invoke(`shell:${op}`, { width: 100, height: 100 }));
    await report(`refused-${op}`, refused === `shell operation \`${op}\` is not permitted`, refused);
  }

  const where = await bridge.invoke("where", {});
  await report("commands-on-workers-after-setup", where.on_main_thread === false && where.setup_done === true, JSON.stringify(where));
}

async function checkEvents() {
  const count = 20;
  const got = [];
  let arrived;
  const all = new Promise((resolve) => { arrived = resolve; });
  const unlisten = await bridge.listen("tick", (event) => {
    got.push(event.payload.n);
    if (got.length === count) arrived();
  });
  await bridge.invoke("emit_from_worker", { count });
  const timeout = new Promise((resolve) => setTimeout(resolve, 10000));
  await Promise.race([all, timeout]);
  const inOrder = got.length === count && got.every((n, i) => n === i);
  await report("events-from-worker", inOrder, JSON.stringify(got));
  unlisten();
}

async function step(name) {
  if (name === "aot") {
    await bridge.invoke("shell:window.set_always_on_top", { enabled: true });
    await bridge.invoke("shell:window.set_title", { title: "Kestrune test" });
    await report("aot-set", true, "");
  } else if (name === "alert") {
    alert("Failed to save settings: test");
    await report("alert-closed", true, "");
  } else if (name === "close") {
    await bridge.invoke("shell:window.close", {});
  } else if (name === "title-storm") {
    await bridge.invoke("title_storm", {});
  }
}

bridge.listen("control", (event) => {
  step(event.payload).catch((error) => report(`step-${event.payload}`, false, error));
});

(async () => {
  try {
    await checkBridge();
    await checkPolicy();
    await checkCommands();
    await checkEvents();
  } catch (error) {
    await report("checks", false, error);
  }
  await report("ready", true, "");
})();
