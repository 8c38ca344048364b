// Test harness for the page: serves vexmoor-gui/src from loopback under the page's real content
// security policy, drives Debian's Chromium through playwright-core, and replaces the shell's script
// bridge with a scripted fake that records every command and lets a test fire events.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const srcDir = process.env.VEXMOOR_PAGE_SRC ?? path.resolve(here, '../../src');

// CTest installs playwright-core into the build tree and says where; by hand, `npm ci` here works too.
function loadPlaywright() {
  const modules = process.env.VEXMOOR_PAGE_NODE_MODULES;
  const base = modules ? pathToFileURL(path.join(modules, '..', 'package.json')) : import.meta.url;
  return createRequire(base)('playwright-core');
}

// index.html names the default QUIC relay URL by a token that the build fills in; CTest passes the
// build's value.
export const DEFAULT_QUIC_URL = process.env.VEXMOOR_DEFAULT_QUIC_URL ?? 'quic://relay.invalid:4433';

function pageFile(name) {
  const bytes = fs.readFileSync(path.join(srcDir, name));
  if (name !== '/index.html') return bytes;
  return bytes.toString('utf8').replace('@VEXMOOR_DEFAULT_QUIC_URL@', DEFAULT_QUIC_URL);
}

export const BASE_POLICY = "default-src 'self'; style-src 'self' 'unsafe-inline';";

// The shell admits the script by its digest over the LF form of its text.
export function scriptDigest(text) {
  const lf = text.replace(/\r\n/g, '\n');
  return `'sha256-${createHash('sha256').update(lf, 'utf8').digest('base64')}'`;
}

export function pagePolicy() {
  const script = fs.readFileSync(path.join(srcDir, 'main.js'), 'utf8');
  return `${BASE_POLICY} script-src 'self' ${scriptDigest(script)};`;
}

const TYPES = {
  '/index.html': 'text/html; charset=utf-8',
  '/main.js': 'text/javascript; charset=utf-8',
  '/styles.css': 'text/css; charset=utf-8',
};

function startServer() {
  const policy = pagePolicy();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const name = url.pathname === '/' ? '/index.html' : url.pathname;
    const type = TYPES[name];
    if (!type) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': type,
      'Content-Security-Policy': policy,
      'Cache-Control': 'no-store',
    });
    res.end(pageFile(name));
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Runs inside the page before any page script: the stand-in for the shell's bridge.
function installFakeBridge(config) {
  const calls = [];
  const handlers = new Map();
  const pending = new Map();
  const violations = [];
  const replies = config.replies;
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample });
  });
  function invoke(cmd, args) {
    calls.push({ cmd, args: clone(args) });
    const reply = Object.prototype.hasOwnProperty.call(replies, cmd) ? replies[cmd] : { ok: null };
    if (reply === 'defer') {
      return new Promise((resolve, reject) => {
        if (!pending.has(cmd)) pending.set(cmd, []);
        pending.get(cmd).push({ resolve, reject });
      });
    }
    if ('error' in reply) return Promise.reject(reply.error);
    return Promise.resolve(clone(reply.ok));
  }
  function listen(event, handler) {
    if (!handlers.has(event)) handlers.set(event, []);
    handlers.get(event).push(handler);
    return Promise.resolve(() => {});
  }
  // The fake clock owns the timers but not the frames, which come at the display's pace.
  const frames = {
    request: window.requestAnimationFrame.bind(window),
    cancel: window.cancelAnimationFrame.bind(window),
  };
  // A macrotask boundary that the fake clock does not own.
  const tick = () =>
    new Promise((resolve) => {
      const ch = new MessageChannel();
      ch.port1.onmessage = () => resolve();
      ch.port2.postMessage(0);
    });
  Object.defineProperty(window, '__VEXMOOR__', { value: Object.freeze({ invoke, listen }) });
  window.__test = {
    calls,
    violations,
    replies,
    listened: () => [...handlers.keys()].sort(),
    handlers: (event) => handlers.get(event) ?? [],
    // The page draws events in the next animation frame: wait until it has.
    async emit(event, payload) {
      for (const h of handlers.get(event) ?? []) h({ event, payload: clone(payload) });
      await new Promise((resolve) => frames.request(resolve));
      await tick();
    },
    useRealFrames() {
      window.requestAnimationFrame = frames.request;
      window.cancelAnimationFrame = frames.cancel;
    },
    async settle(cmd, ok, value) {
      const waiting = pending.get(cmd) ?? [];
      if (waiting.length === 0) throw new Error(`no pending ${cmd}`);
      const p = waiting.shift();
      if (ok) p.resolve(clone(value));
      else p.reject(value);
      await tick();
      await tick();
    },
    tick,
  };
}

export const DEFAULT_STATE = {
  symbol: null,
  connected: false,
  depth: 15,
  ibkr_rows: 10,
  company_info: null,
  stats_visible: true,
  always_on_top: false,
  relay_link: null,
};

export const DEFAULT_SETTINGS = {
  remote: 'wss://relay.test/api/ws/l2',
  api_key: 'k-123',
  protocol: 'ws',
  quic_url: 'quic://relay.test:4433',
};

class PageUnderTest {
  constructor(context, page) {
    this.context = context;
    this.page = page;
    this.errors = [];
    this.consoleErrors = [];
    this.dialogs = [];
    this.allowErrors = false;
    page.on('pageerror', (err) => this.errors.push(String(err)));
    page.on('console', (msg) => {
      if (msg.type() === 'error') this.consoleErrors.push(msg.text());
    });
    page.on('dialog', async (d) => {
      this.dialogs.push({ type: d.type(), message: d.message() });
      await d.dismiss();
    });
  }

  calls(cmd) {
    return this.page.evaluate((c) => window.__test.calls.filter((x) => !c || x.cmd === c), cmd);
  }

  // Commands other than the start-up get_state.
  async commands() {
    const all = await this.calls();
    return all.slice(1);
  }

  emit(event, payload) {
    return this.page.evaluate(([e, p]) => window.__test.emit(e, p), [event, payload]);
  }

  settle(cmd, ok, value) {
    return this.page.evaluate(([c, o, v]) => window.__test.settle(c, o, v), [cmd, ok, value]);
  }

  setReply(cmd, reply) {
    return this.page.evaluate(([c, r]) => {
      window.__test.replies[c] = r;
    }, [cmd, reply]);
  }

  tick() {
    return this.page.evaluate(() => window.__test.tick());
  }

  text(selector) {
    return this.page.locator(selector).textContent();
  }

  className(selector) {
    return this.page.locator(selector).evaluate((el) => el.className);
  }

  display(selector) {
    return this.page.locator(selector).evaluate((el) => getComputedStyle(el).display);
  }

  // Each body row as its cells' texts.
  rows(tbody) {
    return this.page.evaluate(
      (sel) =>
        [...document.querySelector(sel).rows].map((r) => ({
          cls: r.className,
          cells: [...r.cells].map((c) => c.textContent),
          cellClasses: [...r.cells].map((c) => c.className),
        })),
      tbody,
    );
  }

  async close() {
    const violations = await this.page.evaluate(() => window.__test.violations);
    await this.context.close();
    assert.deepEqual(violations, [], 'content security policy violations');
    if (!this.allowErrors) assert.deepEqual(this.errors, [], 'uncaught page errors');
  }
}

export async function startHarness() {
  const { chromium } = loadPlaywright();
  const server = await startServer();
  const base = `http://127.0.0.1:${server.address().port}/`;
  // Playwright gives every launch a fresh temporary --user-data-dir of its own.
  const browser = await chromium.launch({
    executablePath: process.env.VEXMOOR_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
  return {
    base,
    browser,
    // options: state (get_state result), replies ({cmd: {ok}|{error}|'defer'}), clock, viewport.
    async open(options = {}) {
      const context = await browser.newContext({
        viewport: options.viewport ?? { width: 760, height: 450 },
      });
      const page = await context.newPage();
      const replies = {
        get_state: { ok: { ...DEFAULT_STATE, ...(options.state ?? {}) } },
        get_settings: { ok: DEFAULT_SETTINGS },
        ...(options.replies ?? {}),
      };
      await page.addInitScript(installFakeBridge, { replies });
      if (options.clock) {
        await page.clock.install();
        await page.addInitScript(() => window.__test.useRealFrames());
      }
      const under = new PageUnderTest(context, page);
      await page.goto(base + 'index.html');
      await page.waitForFunction(() => window.__test && window.__test.calls.length > 0);
      await under.tick();
      // The fake clock runs on its own until paused; tests move it by hand from here on.
      if (options.clock) await page.clock.pauseAt(Date.now() + 1000);
      return under;
    },
    async close() {
      await browser.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

// A level as the core writes it: {price, total_size, exchanges: [[name, size], ...]}.
export function level(price, ...exchanges) {
  return { price, total_size: exchanges.reduce((n, e) => n + e[1], 0), exchanges };
}

export function depthUpdate(fields = {}) {
  return {
    bids: [],
    asks: [],
    spread: null,
    best_bid: null,
    best_ask: null,
    update_count: 0,
    pressure: 1,
    pressure_z: null,
    cumulative_delta: 0,
    upticks: 0,
    downticks: 0,
    total_volume: 0,
    vwap: 0,
    ...fields,
  };
}

// n levels per side, each with `perLevel` exchanges.
export function bookOf(n, perLevel = 1) {
  const side = (base, step) =>
    Array.from({ length: n }, (_, i) =>
      level(base + step * i, ...Array.from({ length: perLevel }, (_, k) => [`X${k}`, 100 * (perLevel - k)])),
    );
  return { bids: side(100, -0.01), asks: side(100.01, 0.01) };
}
