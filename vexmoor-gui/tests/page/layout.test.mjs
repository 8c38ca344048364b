// The static page: document order, the state at load, the security policy and the layout rules.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { DEFAULT_QUIC_URL, bookOf, depthUpdate, srcDir, startHarness } from './harness.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h.close());

const IDS_IN_ORDER = [
  'toolbar', 'symbol-input', 'connect-btn', 'status-dot', 'status-text', 'depth-slider', 'depth-value',
  'stats-checkbox', 'aot-checkbox', 'luld-checkbox', 'luld-dot', 'settings-btn',
  'settings-overlay', 'settings-remote', 'settings-apikey', 'apikey-toggle', 'settings-protocol',
  'settings-quic-url', 'settings-save', 'settings-cancel',
  'depth-status-bar', 'company-info', 'main-content', 'book-side',
  'stats-bar', 'stat-pressure', 'stat-zscore', 'stat-delta', 'stat-ticks',
  'volume-bar', 'stat-vol', 'stat-vwap',
  'book-fixed', 'book-fixed-table', 'tob-area', 'tob-bid', 'tob-spread', 'tob-ask',
  'luld-bar', 'luld-up', 'luld-down', 'book-container', 'book-table', 'book-body',
  'tas-panel', 'tas-header', 'tas-scroll', 'tas-table', 'tas-body',
  'footer', 'spread-display', 'update-count',
];

test('markup: ids in document order, texts and attributes at load', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  const ids = await p.page.evaluate(() => [...document.querySelectorAll('[id]')].map((e) => e.id));
  assert.deepEqual(ids, IDS_IN_ORDER);

  const facts = await p.page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const kids = (s) => [...q(s).children].map((e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.className ? '.' + e.className.replace(/ /g, '.') : ''));
    const sym = q('#symbol-input');
    const slider = q('#depth-slider');
    return {
      title: document.title,
      lang: document.documentElement.lang,
      lastInBody: document.body.lastElementChild.outerHTML,
      toolbar: kids('#toolbar'),
      symbol: [sym.placeholder, sym.spellcheck, sym.autocomplete, sym.value],
      slider: [slider.min, slider.max, slider.value],
      checks: ['stats', 'aot', 'luld'].map((n) => q(`#${n}-checkbox`).checked),
      checkLabels: [...document.querySelectorAll('.aot-label')].map((l) => l.textContent.trim()),
      gear: [q('#settings-btn').textContent, q('#settings-btn').title],
      statLabels: [...document.querySelectorAll('.stat-label')].map((e) => e.textContent),
      statValues: [...document.querySelectorAll('.stat-value')].map((e) => e.textContent),
      heads: [...document.querySelectorAll('#book-fixed-table th')].map((e) => [e.textContent, e.className]),
      cols: [...document.querySelectorAll('#book-table col')].map((e) => e.className),
      tasHeads: [...document.querySelectorAll('#tas-table th')].map((e) => e.textContent),
      tob: ['#tob-bid', '#tob-spread', '#tob-ask'].map((s) => [q(s).textContent, q(s).className]),
      luld: [...q('#luld-bar').children].map((e) => e.textContent),
      footer: [q('#spread-display').textContent, q('#update-count').textContent],
      modal: [...document.querySelectorAll('.modal-label')].map((e) => [e.textContent, e.htmlFor]),
      options: [...q('#settings-protocol').options].map((o) => [o.value, o.text, o.selected]),
      key: [q('#settings-apikey').type, q('#settings-apikey').autocomplete],
      toggle: [q('#apikey-toggle').type, q('#apikey-toggle').textContent.trim(), q('#apikey-toggle').title, q('#apikey-toggle svg') !== null],
      quicPlaceholder: q('#settings-quic-url').placeholder,
      remotePlaceholder: q('#settings-remote').placeholder,
      forms: document.forms.length,
      bodies: [q('#book-body').rows.length, q('#tas-body').rows.length],
    };
  });
  assert.equal(facts.title, 'Kestrune');
  assert.equal(facts.lang, 'en');
  assert.equal(facts.lastInBody, '<script src="main.js"></script>');
  assert.deepEqual(facts.toolbar, [
    'input#symbol-input', 'button#connect-btn', 'span#status-dot.disconnected', 'span#status-text',
    'div.spacer', 'label.depth-label', 'label.aot-label', 'label.aot-label', 'label.aot-label',
    'span#luld-dot.luld-dot.disconnected', 'button#settings-btn',
  ]);
  assert.deepEqual(facts.symbol, ['ABAT', false, 'off', '']);
  assert.deepEqual(facts.slider, ['10', '50', '15']);
  assert.deepEqual(facts.checks, [true, false, false]);
  assert.deepEqual(facts.checkLabels, ['Stats', 'AOT', 'LULD']);
  assert.deepEqual(facts.gear, ['\u2699', 'Connection Settings (Ctrl+,)']);
  assert.deepEqual(facts.statLabels, ['Pressure', 'Z', 'Cum\u0394', 'Ticks', 'Vol', 'VWAP']);
  assert.deepEqual(facts.statValues, Array(6).fill('--'));
  assert.deepEqual(facts.heads, [
    ['Size', 'bid-side'], ['Exch', 'bid-side'], ['Bid', 'bid-side'], ['', 'sep-col'],
    ['Ask', 'ask-side'], ['Exch', 'ask-side'], ['Size', 'ask-side'],
  ]);
  assert.deepEqual(facts.cols, ['cg-size', 'cg-exch', 'cg-price', 'cg-sep', 'cg-price', 'cg-exch', 'cg-size']);
  assert.deepEqual(facts.tasHeads, ['Time', 'Price', 'Size', 'Exch']);
  assert.deepEqual(facts.tob, [['--', 'bid-price tob-price'], ['--', 'tob-spread'], ['--', 'ask-price tob-price']]);
  assert.deepEqual(facts.luld, ['LU', '--', '|', 'LD', '--']);
  assert.deepEqual(facts.footer, ['Spread: --', 'Updates: 0']);
  assert.deepEqual(facts.modal, [
    ['L2 WebSocket URL', 'settings-remote'], ['API Key', 'settings-apikey'],
    ['Protocol', 'settings-protocol'], ['QUIC URL', 'settings-quic-url'],
  ]);
  assert.deepEqual(facts.options, [['ws', 'WebSocket', true], ['quic', 'QUIC', false]]);
  assert.deepEqual(facts.key, ['password', 'off']);
  // The eye is drawn inline: no stock font has its glyph.
  assert.deepEqual(facts.toggle, ['button', '', 'Show/hide key', true]);
  assert.equal(facts.quicPlaceholder, DEFAULT_QUIC_URL);
  assert.equal(facts.remotePlaceholder, '');
  assert.equal(facts.forms, 0);
  assert.deepEqual(facts.bodies, [0, 0]);

  assert.equal(await p.display('#settings-overlay'), 'none');
  assert.equal(await p.display('#depth-status-bar'), 'none');
  assert.equal(await p.display('#luld-bar'), 'none');
  assert.equal(await p.display('#stats-bar'), 'flex');
  assert.equal(await p.display('#volume-bar'), 'flex');
});

test('markup: no inline script and no script in attributes', () => {
  const html = fs.readFileSync(path.join(srcDir, 'index.html'), 'utf8');
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
  assert.deepEqual(scripts.map((m) => [m[1].trim(), m[2]]), [['src="main.js"', '']]);
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i);
  assert.doesNotMatch(html, /javascript:/i);
});

test('policy: the served policy refuses an inline script while main.js runs', async (t) => {
  const p = await h.open();
  const ran = await p.page.evaluate(async () => {
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(s);
    await window.__test.tick();
    return window.__inlineRan === true;
  });
  assert.equal(ran, false);
  const violations = await p.page.evaluate(() => window.__test.violations);
  assert.equal(violations.length, 1);
  assert.match(violations[0].directive, /^script-src/);
  // main.js did run: it asked for the state.
  assert.equal((await p.calls('get_state')).length, 1);
  await p.context.close();
});

test('dark scheme colours by role', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  const colors = await p.page.evaluate(() => {
    const c = (s, prop = 'color') => getComputedStyle(document.querySelector(s))[prop];
    return {
      scheme: getComputedStyle(document.documentElement).colorScheme,
      body: [c('body', 'backgroundColor'), c('body'), c('body', 'fontFamily'), c('body', 'fontSize')],
      toolbar: c('#toolbar', 'backgroundColor'),
      footer: c('#footer', 'backgroundColor'),
      tobBid: c('#tob-bid'),
      tobAsk: c('#tob-ask'),
      dot: c('#status-dot', 'backgroundColor'),
      luldDot: c('#luld-dot', 'backgroundColor'),
      company: c('#company-info'),
      select: c('body', 'userSelect'),
      symbolCase: c('#symbol-input', 'textTransform'),
    };
  });
  assert.equal(colors.scheme, 'dark');
  assert.deepEqual(colors.body, ['rgb(14, 14, 14)', 'rgb(236, 236, 236)', "Consolas, \"Courier New\", \"Liberation Mono\", monospace", '13px']);
  assert.equal(colors.toolbar, 'rgb(28, 28, 28)');
  assert.equal(colors.footer, 'rgb(20, 20, 20)');
  assert.equal(colors.tobBid, 'rgb(0, 200, 80)');
  assert.equal(colors.tobAsk, 'rgb(240, 90, 90)', 'the ask red lightened for text');
  assert.equal(colors.dot, 'rgb(220, 50, 50)');
  assert.equal(colors.luldDot, 'rgb(136, 136, 136)');
  assert.equal(colors.company, 'rgb(200, 144, 42)');
  assert.equal(colors.select, 'none');
  assert.equal(colors.symbolCase, 'uppercase');
});

test('layout: only book and trades scroll, headers stay, nothing scrolls sideways', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  await p.emit('depth-update', depthUpdate(bookOf(40, 2)));
  for (let i = 0; i < 60; i++) {
    await p.emit('trade-update', { time: '09:30:00', price: 10 + i / 100, size: 100, exchange: 'NSDQ' });
  }
  await p.emit('company-info', { long_name: 'A very long company name '.repeat(20), industry: 'Tech', category: 'Software' });
  const before = await p.page.evaluate(() => {
    const r = (s) => document.querySelector(s).getBoundingClientRect();
    return { head: r('#book-fixed-table').top, tob: r('#tob-area').top, tasHead: r('#tas-table th').top, toolbar: r('#toolbar').height };
  });
  const geometry = await p.page.evaluate(() => {
    const el = (s) => document.querySelector(s);
    const book = el('#book-container');
    const tas = el('#tas-scroll');
    book.scrollTop = 200;
    tas.scrollTop = 200;
    const r = (s) => el(s).getBoundingClientRect();
    const scrollable = [...document.querySelectorAll('*')].filter((e) => {
      const cs = getComputedStyle(e);
      return e.scrollHeight > e.clientHeight && (cs.overflowY === 'auto' || cs.overflowY === 'scroll');
    }).map((e) => e.id);
    const company = el('#company-info');
    return {
      scrolled: [book.scrollTop, tas.scrollTop],
      scrollable,
      pageScroll: [document.scrollingElement.scrollHeight <= window.innerHeight, document.scrollingElement.scrollWidth <= window.innerWidth],
      sideways: ['#book-container', '#tas-scroll', '#main-content', '#toolbar'].map((s) => el(s).scrollWidth <= el(s).clientWidth || getComputedStyle(el(s)).overflowX === 'hidden'),
      head: r('#book-fixed-table').top,
      tob: r('#tob-area').top,
      tasHead: r('#tas-table th').top,
      tasScrollTop: r('#tas-scroll').top,
      companyCut: [company.scrollWidth > company.clientWidth, getComputedStyle(company).textOverflow, company.getBoundingClientRect().height],
      bottom: r('#footer').bottom,
    };
  });
  assert.ok(geometry.scrolled[0] > 0 && geometry.scrolled[1] > 0, 'both areas scroll');
  assert.deepEqual(geometry.scrollable.sort(), ['book-container', 'tas-scroll']);
  assert.deepEqual(geometry.pageScroll, [true, true]);
  assert.deepEqual(geometry.sideways, [true, true, true, true]);
  assert.equal(geometry.head, before.head);
  assert.equal(geometry.tob, before.tob);
  assert.equal(geometry.tasHead, geometry.tasScrollTop, 'the trade head sticks to the top');
  assert.deepEqual(geometry.companyCut.slice(0, 2), [true, 'ellipsis']);
  assert.ok(geometry.companyCut[2] < 25, 'the company line stays one line');
  assert.equal(geometry.bottom, 450);
});

test('layout: at 500 wide the trade panel keeps 240px and the toolbar does not wrap', async (t) => {
  const p = await h.open({ viewport: { width: 500, height: 300 } });
  t.after(() => p.close());
  await p.page.evaluate(() => {
    document.getElementById('status-text').textContent = 'Error: ' + 'connection refused '.repeat(10);
  });
  const g = await p.page.evaluate(() => {
    const r = (s) => document.querySelector(s).getBoundingClientRect();
    const st = document.getElementById('status-text');
    return {
      tas: r('#tas-panel').width,
      book: r('#book-side').width,
      toolbar: r('#toolbar').height,
      pageWidth: document.scrollingElement.scrollWidth,
      statusCut: st.scrollWidth > st.clientWidth && getComputedStyle(st).textOverflow === 'ellipsis',
    };
  });
  assert.equal(g.tas, 240);
  assert.equal(g.book, 260);
  assert.ok(g.toolbar < 45, `toolbar height ${g.toolbar}`);
  assert.equal(g.pageWidth, 500, 'what does not fit is cut off, not scrolled');
  assert.equal(g.statusCut, true);
});

test('layout: hiding the bars gives their height to the book, the LULD band takes from it', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  const height = () => p.page.evaluate(() => document.getElementById('book-container').getBoundingClientRect().height);
  const h0 = await height();
  await p.page.click('#stats-checkbox');
  const h1 = await height();
  await p.emit('luld-update', { symbol: 'ABAT', limit_up: 11, limit_down: 9, indicator: null });
  const h2 = await height();
  assert.ok(h1 > h0 + 20, `${h0} -> ${h1}`);
  assert.ok(h2 < h1, `${h1} -> ${h2}`);
});

test('book rows: level colours repeat every six, black text, white on cobalt and orchid', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  await p.emit('depth-update', depthUpdate(bookOf(7)));
  const looks = await p.page.evaluate(() => {
    const rows = document.getElementById('book-body').rows;
    const cs = (r, i) => getComputedStyle(rows[r].cells[i]);
    return {
      bg: [0, 1, 2, 3, 4, 5, 6].map((r) => cs(r, 0).backgroundColor),
      text: [0, 1, 2, 3, 4, 5, 6].map((r) => [...new Set([...rows[r].cells].map((c) => getComputedStyle(c).color))]),
      exch: [cs(0, 1).fontSize, cs(0, 5).fontSize],
      align: [0, 1, 2, 3, 4, 5, 6].map((i) => cs(0, i).textAlign),
    };
  });
  assert.deepEqual(looks.bg, [
    'rgb(47, 151, 85)', 'rgb(56, 94, 199)', 'rgb(199, 170, 37)', 'rgb(160, 56, 151)',
    'rgb(37, 161, 179)', 'rgb(199, 94, 47)', 'rgb(47, 151, 85)',
  ]);
  const [black, white] = [['rgb(0, 0, 0)'], ['rgb(255, 255, 255)']];
  assert.deepEqual(looks.text, [black, white, black, white, black, black, black]);
  assert.deepEqual(looks.exch, ['11px', '11px']);
  assert.deepEqual(looks.align, ['right', 'right', 'right', 'center', 'left', 'left', 'left']);
});
