// The page at the window's edges: at the smallest window and at larger ones, with the longest
// numbers in every column, no number is cut, every toolbar control can be used, the dialog can be
// reached and every text can be read.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { depthUpdate, level, startHarness } from './harness.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h.close());

const SIZES = [
  { width: 500, height: 300 },
  { width: 760, height: 450 },
  { width: 1280, height: 800 },
];

const PRICE = 999999.99;
const SIZE = 99999999;

// Twelve levels with two exchanges each, so that every level colour shows; the deepest price is
// below 1 and so has four decimals.
function longBook() {
  const side = () =>
    Array.from({ length: 12 }, (_, i) =>
      level(i === 11 ? 0.1234 : PRICE - i, [i === 0 ? 'A-VERY-LONG-EXCHANGE' : 'NSDQ', SIZE], ['ARCA', SIZE - i]),
    );
  return depthUpdate({
    bids: side(),
    asks: side(),
    best_bid: PRICE,
    best_ask: PRICE,
    spread: 9999.9999,
    update_count: SIZE,
    pressure: 123.45,
    pressure_z: -12.34,
    cumulative_delta: -123456.7,
    upticks: 9999,
    downticks: 9998,
    total_volume: SIZE,
    vwap: PRICE,
  });
}

async function fill(p) {
  await p.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'quic' });
  await p.emit('company-info', { long_name: 'Acme Corporation of Very Long Names', industry: 'Technology', category: 'Software' });
  await p.emit('depth-status', 'Book rebuilding after a gap');
  await p.emit('luld-connection-status', { connected: true });
  await p.emit('luld-update', { symbol: 'ABAT', limit_up: PRICE, limit_down: PRICE - 1, indicator: null });
  await p.emit('depth-update', longBook());
  // Flat, up, down and flat again: every trade tint.
  for (const price of [PRICE - 1, PRICE, PRICE - 1, PRICE - 1]) {
    await p.emit('trade-update', { time: '09:30:00.123', price, size: SIZE, exchange: 'NSDQ' });
  }
}

const NUMBERS = [
  '#book-body td:nth-child(1)', '#book-body td:nth-child(3)', '#book-body td:nth-child(5)',
  '#book-body td:nth-child(7)', '#tas-body td:nth-child(2)', '#tas-body td:nth-child(3)',
  '.stat-value', '#tob-bid', '#tob-spread', '#tob-ask', '#luld-up', '#luld-down',
  '#spread-display', '#update-count', '#depth-value',
];

// Exchange names of up to four letters and the column headers are whole too.
const NAMES = [
  '#book-body td:nth-child(2)', '#book-body td:nth-child(6)', '#tas-body td:nth-child(4)',
  '#book-fixed-table th', '#tas-table th',
];

// Texts that reach past the edge of their own box or of any box that clips them.
const cutNumbers = (page, selectors = NUMBERS, longest = Infinity) =>
  page.evaluate(([numbers, longest]) => {
    const cut = [];
    let count = 0;
    for (const el of document.querySelectorAll(numbers.join(','))) {
      if (el.textContent === '' || el.textContent.length > longest) continue;
      count++;
      const range = document.createRange();
      range.selectNodeContents(el);
      const text = range.getBoundingClientRect();
      let left = 0;
      let right = window.innerWidth;
      for (let a = el; a !== null; a = a.parentElement) {
        const cs = getComputedStyle(a);
        if (cs.overflowX === 'visible' && !/paint|strict|content/.test(cs.contain)) continue;
        const box = a.getBoundingClientRect();
        left = Math.max(left, box.left + a.clientLeft);
        right = Math.min(right, box.left + a.clientLeft + a.clientWidth);
      }
      if (text.left < left - 0.5 || text.right > right + 0.5) {
        cut.push(`${el.id || el.className || el.parentElement.className} "${el.textContent}" ${text.left.toFixed(1)}-${text.right.toFixed(1)} in ${left.toFixed(1)}-${right.toFixed(1)}`);
      }
    }
    return { cut, count };
  }, [selectors, longest]);

// Every visible text whose colour has a contrast below 4.5 against the background behind it,
// composed from the computed background colours of the element and its ancestors.
const lowContrast = (page) =>
  page.evaluate(() => {
    const rgba = (s) => {
      const m = s.match(/rgba?\(([^)]+)\)/);
      const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
      return [r, g, b, a];
    };
    const over = (top, bottom) => top.slice(0, 3).map((c, i) => c * top[3] + bottom[i] * (1 - top[3])).concat(1);
    const background = (el) => {
      const layers = [];
      for (let a = el; a !== null; a = a.parentElement) {
        const c = rgba(getComputedStyle(a).backgroundColor);
        if (c[3] > 0) layers.push(c);
        if (c[3] >= 1) break;
      }
      return layers.reduceRight((below, layer) => over(layer, below), [255, 255, 255, 1]);
    };
    const luminance = ([r, g, b]) => {
      const lin = (c) => {
        const s = c / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const ratio = (fg, bg) => {
      const [hi, lo] = [luminance(fg), luminance(bg)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility === 'visible';
    const low = [];
    let count = 0;
    const check = (el, color, what) => {
      const bg = background(el);
      const r = ratio(over(rgba(color), bg), bg);
      count++;
      if (r < 4.5) low.push(`${el.id || el.className || el.tagName} "${what}" ${r.toFixed(2)}`);
    };
    for (const el of document.body.querySelectorAll('*')) {
      // The separators are drawn as rules, their text unseen.
      if (el.tagName === 'SCRIPT' || el.tagName === 'OPTION' || !shown(el) || el.matches('.stat-sep, .luld-sep')) continue;
      if (el.tagName === 'INPUT' && (el.type === 'text' || el.type === 'password')) {
        if (el.value !== '') check(el, getComputedStyle(el).color, el.value);
        else if (el.placeholder !== '') check(el, getComputedStyle(el, '::placeholder').color, el.placeholder);
        continue;
      }
      if (el.tagName === 'SELECT') {
        check(el, getComputedStyle(el).color, el.value);
        continue;
      }
      const text = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.data).join('').trim();
      if (text !== '') check(el, getComputedStyle(el).color, text);
    }
    return { low, count };
  });

const TOOLBAR_CONTROLS = ['#symbol-input', '#connect-btn', '#depth-slider', '#stats-checkbox', '#aot-checkbox', '#luld-checkbox', '#settings-btn'];

for (const viewport of SIZES) {
  const at = `${viewport.width} x ${viewport.height}`;

  test(`${at}: with the longest numbers none is cut and every text can be read`, async (t) => {
    const p = await h.open({ viewport });
    t.after(() => p.close());
    await fill(p);
    const cut = await cutNumbers(p.page);
    assert.ok(cut.count > 80, `${cut.count} numbers looked at`);
    assert.deepEqual(cut.cut, []);
    // The text columns give way instead, with an ellipsis.
    const exch = await p.page.evaluate(() => {
      const cell = document.querySelector('#book-body td:nth-child(2)');
      return [cell.textContent, cell.scrollWidth > cell.clientWidth, getComputedStyle(cell).textOverflow];
    });
    assert.deepEqual(exch, ['A-VERY-LONG-EXCHANGE', viewport.width < 1280, 'ellipsis']);
    const names = await cutNumbers(p.page, NAMES, 4);
    assert.ok(names.count > 40, `${names.count} names looked at`);
    assert.deepEqual(names.cut, []);
    const contrast = await lowContrast(p.page);
    assert.ok(contrast.count > 100, `${contrast.count} texts looked at`);
    assert.deepEqual(contrast.low, []);
  });

  test(`${at}: a wrapping statistics bar has no separator at a line's end and centres each line`, async (t) => {
    const p = await h.open({ viewport });
    t.after(() => p.close());
    await fill(p);
    await p.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const bars = await p.page.evaluate(() => ['stats-bar', 'volume-bar'].map((id) => {
      const bar = document.getElementById(id);
      const box = bar.getBoundingClientRect();
      const inner = [box.left + parseFloat(getComputedStyle(bar).paddingLeft), box.right - parseFloat(getComputedStyle(bar).paddingRight)];
      const lines = [];
      for (const el of bar.children) {
        if (getComputedStyle(el).visibility !== 'visible') continue;
        const r = el.getBoundingClientRect();
        const line = lines.find((l) => r.top < l.bottom && l.top < r.bottom);
        const item = { sep: el.classList.contains('stat-sep'), left: r.left, right: r.right };
        if (line) line.items.push(item);
        else lines.push({ top: r.top, bottom: r.bottom, items: [item] });
      }
      return {
        lines: lines.length,
        edges: lines.filter((l) => l.items[0].sep || l.items[l.items.length - 1].sep).length,
        offCentre: lines.map((l) => Math.abs((l.items[0].left - inner[0]) - (inner[1] - l.items[l.items.length - 1].right))),
        hidden: bar.querySelectorAll('.stat-sep.line-edge').length,
      };
    }));
    for (const bar of bars) {
      assert.equal(bar.edges, 0, JSON.stringify(bar));
      assert.ok(bar.offCentre.every((d) => d <= 1), JSON.stringify(bar));
      // Only a line break hides a separator.
      assert.ok(bar.hidden <= bar.lines - 1, JSON.stringify(bar));
    }
    if (viewport.width === 500) assert.ok(bars[0].lines > 1, 'the statistics wrap at the smallest width');
    if (viewport.width === 1280) assert.deepEqual(bars.map((b) => [b.lines, b.hidden]), [[1, 0], [1, 0]]);
  });

  test(`${at}: every toolbar control is on screen and can be clicked, the status keeps "Disconnected" whole`, async (t) => {
    const p = await h.open({ viewport, replies: { connect: { error: 'relay unreachable: connection refused by 203.0.113.7 port 443' } } });
    t.after(() => p.close());
    for (const state of ['disconnected', 'connected']) {
      if (state === 'connected') {
        await p.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws' });
      }
      const outside = await p.page.evaluate((ids) => ids.filter((id) => {
        const r = document.querySelector(id).getBoundingClientRect();
        return r.width === 0 || r.left < 0 || r.top < 0 || r.right > window.innerWidth || r.bottom > window.innerHeight;
      }), TOOLBAR_CONTROLS);
      assert.deepEqual(outside, [], state);
      for (const id of TOOLBAR_CONTROLS) await p.page.locator(id).click({ trial: true });
    }
    await p.emit('connection-status', { connected: false, symbol: 'ABAT', ibkr_rows: 10, protocol: null });
    const status = () => p.page.evaluate(() => {
      const el = document.getElementById('status-text');
      return [el.textContent, el.scrollWidth <= el.clientWidth, el.title];
    });
    assert.deepEqual(await status(), ['Disconnected', true, 'Disconnected']);
    await p.page.fill('#symbol-input', 'ABAT');
    await p.page.click('#connect-btn');
    await p.tick();
    const [text, whole, title] = await status();
    assert.equal(title, text, 'the whole error is in the tooltip');
    assert.match(text, /^Error: relay unreachable/);
    if (!whole) assert.equal(await p.page.evaluate(() => getComputedStyle(document.getElementById('status-text')).textOverflow), 'ellipsis');
  });

  test(`${at}: the settings dialog opens with its header and buttons on screen, centred when it fits`, async (t) => {
    const p = await h.open({ viewport });
    t.after(() => p.close());
    await p.page.click('#settings-btn');
    await p.page.locator('#settings-overlay:not(.hidden)').waitFor();
    const box = await p.page.evaluate(() => {
      const r = document.querySelector('.modal-dialog').getBoundingClientRect();
      const eye = document.querySelector('#apikey-toggle svg').getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, height: r.height, middle: r.top + r.height / 2, eye: [eye.width, eye.height] };
    });
    assert.ok(box.top >= 0, `the header is reachable (top ${box.top})`);
    assert.ok(box.eye[0] >= 10 && box.eye[1] >= 10, `the eye is drawn ${box.eye}`);
    if (box.height <= viewport.height) assert.ok(Math.abs(box.middle - viewport.height / 2) <= 1, `centred: ${box.middle}`);
    const buttons = await p.page.evaluate(() => ['settings-save', 'settings-cancel', 'settings-apikey'].map((id) => {
      const el = document.getElementById(id);
      const r = el.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return { id, inside: r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth, hit: hit === el };
    }));
    assert.deepEqual(buttons.filter((b) => !b.inside || !b.hit), []);
    // WebKitGTK draws the drop-down taller than Chromium: a dialog taller than the window keeps
    // its buttons in sight all the same.
    const tall = await p.page.evaluate(() => {
      document.getElementById('settings-protocol').style.height = '120px';
      const r = document.getElementById('settings-save').getBoundingClientRect();
      return r.top >= 0 && r.bottom <= window.innerHeight;
    });
    assert.equal(tall, true);
    // Every field can be scrolled to inside the dialog.
    await p.page.locator('#settings-quic-url').scrollIntoViewIfNeeded();
    const quic = await p.page.evaluate(() => {
      const r = document.getElementById('settings-quic-url').getBoundingClientRect();
      return r.top >= 0 && r.bottom <= window.innerHeight;
    });
    assert.equal(quic, true);
    const contrast = await lowContrast(p.page);
    assert.deepEqual(contrast.low, []);
    await p.page.click('#settings-save');
    assert.equal((await p.calls('save_settings')).length, 1);
  });
}

// At the smallest window the columns' shares alone would cut the exchange names and headers of
// a book of everyday numbers.
test('500 x 300: with everyday numbers the exchange names and headers are whole', async (t) => {
  const p = await h.open({ viewport: { width: 500, height: 300 } });
  t.after(() => p.close());
  const side = (base, step) => Array.from({ length: 8 }, (_, i) => level(base + step * i, ['NSDQ', 3700 + i], ['BATS', 900]));
  await p.emit('depth-update', depthUpdate({ bids: side(15.02, -0.01), asks: side(15.05, 0.01) }));
  for (let i = 0; i < 5; i++) await p.emit('trade-update', { time: '18:17:07', price: 15.02, size: 1200, exchange: 'EDGX' });
  const names = await cutNumbers(p.page, NAMES, 4);
  assert.ok(names.count > 30, `${names.count} names looked at`);
  assert.deepEqual(names.cut, []);
  assert.deepEqual((await cutNumbers(p.page)).cut, []);
});
