// The book: per-exchange rows, top of book and footer, and the depth control with its debounce.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bookOf, depthUpdate, level, startHarness } from './harness.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h.close());

// Counts how often the book body gains or loses rows (a redraw writes rows in place, so one that
// changes nothing leaves no trace).
const watchBook = (p) =>
  p.page.evaluate(() => {
    window.__bookSwaps = 0;
    new MutationObserver(() => window.__bookSwaps++).observe(document.getElementById('book-body'), { childList: true });
  });
const bookSwaps = (p) => p.page.evaluate(() => window.__bookSwaps);
const bookLevels = (p) =>
  p.page.evaluate(() => [...document.getElementById('book-body').rows].filter((r) => r.cells[2].textContent !== '' || r.cells[4].textContent !== '').length);

test('renderBook: sub-rows per exchange, prices on the first row, L1 for an empty name', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  await p.emit('depth-update', depthUpdate({
    bids: [level(10.5, ['NSDQ', 300], ['', 200]), level(10.49, ['ARCA', 100])],
    asks: [level(10.51, ['BATS', 500], ['EDGX', 400], ['IEX', 50])],
  }));
  assert.deepEqual(await p.rows('#book-body'), [
    {
      cls: 'price-color-0',
      cells: ['300', 'NSDQ', '10.50', '\u2502', '10.51', 'BATS', '500'],
      cellClasses: ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'],
    },
    {
      cls: 'price-color-0',
      cells: ['200', 'L1', '', '\u2502', '', 'EDGX', '400'],
      cellClasses: ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'],
    },
    {
      cls: 'price-color-0',
      cells: ['', '', '', '\u2502', '', 'IEX', '50'],
      cellClasses: ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'],
    },
    {
      cls: 'price-color-1',
      cells: ['100', 'ARCA', '10.49', '\u2502', '', '', ''],
      cellClasses: ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'],
    },
  ]);
});

test('renderBook: level colours by index mod 6 and a level without exchanges still gets its row', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  const book = bookOf(13);
  book.asks[12] = { price: 0.5, total_size: 0, exchanges: [] };
  await p.emit('depth-update', depthUpdate(book));
  const rows = await p.rows('#book-body');
  assert.equal(rows.length, 13);
  assert.deepEqual(rows.map((r) => r.cls), [0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 0].map((i) => `price-color-${i}`));
  assert.equal(rows[10].cls, 'price-color-4');
  assert.deepEqual(rows[12].cells.slice(4), ['0.5000', '', '']);
});

test('renderBook: relay texts holding markup are shown as text', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  const evil = '<img src=x onerror="window.__pwned=1"><b>X</b>';
  await p.emit('depth-update', depthUpdate({ bids: [level(10, [evil, 1])], asks: [] }));
  await p.emit('trade-update', { time: '<i>09:30</i>', price: 10, size: 5, exchange: evil });
  await p.emit('company-info', { long_name: '<script>x()</script>', industry: '<b>', category: '&amp;' });
  await p.emit('depth-status', '<u>late</u>');
  const r = await p.page.evaluate(() => ({
    bookCell: document.querySelector('#book-body td:nth-child(2)').textContent,
    elements: document.querySelectorAll('#book-body img, #book-body b, #tas-body img, #tas-body i, #company-info *, #depth-status-bar *').length,
    tas: [...document.querySelector('#tas-body tr').cells].map((c) => c.textContent),
    company: document.getElementById('company-info').textContent,
    status: document.getElementById('depth-status-bar').textContent,
    pwned: window.__pwned,
  }));
  assert.equal(r.bookCell, evil);
  assert.equal(r.elements, 0);
  assert.deepEqual(r.tas, ['<i>09:30</i>', '10.00', '5', evil]);
  assert.equal(r.company, '<script>x()</script> | <b> / &amp;');
  assert.equal(r.status, '<u>late</u>');
  assert.equal(r.pwned, undefined);
});

test('depth-update: top of book, spread, footer; nulls show "--"', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  const read = () =>
    p.page.evaluate(() => ['tob-bid', 'tob-spread', 'tob-ask', 'spread-display', 'update-count'].map((id) => document.getElementById(id).textContent));
  await p.emit('depth-update', depthUpdate({ best_bid: 10.5, best_ask: 10.52, spread: 0.02, update_count: 1234 }));
  assert.deepEqual(await read(), ['10.50', '0.0200', '10.52', 'Spread: $0.0200', 'Updates: 1234']);
  await p.emit('depth-update', depthUpdate({ best_bid: 0.25, best_ask: null, spread: null, update_count: 1235 }));
  assert.deepEqual(await read(), ['0.2500', '--', '--', 'Spread: --', 'Updates: 1235']);
  // A non-finite price arrives as null; the rest of the update is still drawn.
  await p.emit('depth-update', depthUpdate({ bids: [level(null, ['X', 1])], best_bid: 1, pressure: null, update_count: 7 }));
  assert.deepEqual((await p.rows('#book-body'))[0].cells.slice(0, 3), ['1', 'X', '--']);
  assert.equal(await p.text('#update-count'), 'Updates: 7');
  assert.equal(await p.text('#stat-pressure'), '--');
});

test('slider: redraws at once from the kept levels, one set_depth 300 ms after the last move', async (t) => {
  const p = await h.open({ clock: true });
  t.after(() => p.close());
  await p.emit('depth-update', depthUpdate(bookOf(15)));
  await p.page.focus('#depth-slider');
  for (const step of [0, 1, 2]) {
    await p.page.keyboard.press('ArrowLeft');
    assert.equal(await bookLevels(p), 14 - step, 'redrawn at once');
    if (step < 2) await p.page.clock.runFor(200);
  }
  assert.equal(await p.text('#depth-value'), '12');
  await p.page.clock.runFor(299);
  assert.deepEqual(await p.calls('set_depth'), []);
  await p.page.clock.runFor(1);
  assert.deepEqual(await p.calls('set_depth'), [{ cmd: 'set_depth', args: { depth: 12 } }]);
  await p.page.clock.runFor(5000);
  assert.equal((await p.calls('set_depth')).length, 1);
  // Widening again shows every kept level there is.
  await p.page.keyboard.press('End');
  assert.equal(await bookLevels(p), 15);
  assert.equal(await p.text('#depth-value'), '50');
});

test('keys: "+", "=" and "-" step the depth with the same debounce; nothing at the bounds', async (t) => {
  const p = await h.open({ clock: true, state: { depth: 48 } });
  t.after(() => p.close());
  await p.emit('depth-update', depthUpdate(bookOf(50)));
  await p.page.locator('#book-container').click();
  await p.page.keyboard.press('-');
  assert.equal(await bookLevels(p), 47);
  await watchBook(p);
  await p.page.keyboard.press('+');
  await p.page.keyboard.press('=');
  await p.page.keyboard.press('+');
  await p.page.keyboard.press('+');
  assert.equal(await p.page.inputValue('#depth-slider'), '50');
  assert.equal(await bookLevels(p), 50);
  assert.equal(await bookSwaps(p), 3, 'only the keys up to 50 changed anything');
  await p.page.clock.runFor(300);
  assert.deepEqual((await p.calls('set_depth')).map((c) => c.args), [{ depth: 50 }]);

  const low = await h.open({ clock: true, state: { depth: 11 } });
  t.after(() => low.close());
  await low.emit('depth-update', depthUpdate(bookOf(11)));
  await low.page.locator('#book-container').click();
  await watchBook(low);
  await low.page.keyboard.press('-');
  await low.page.keyboard.press('-');
  assert.equal(await low.text('#depth-value'), '10');
  assert.equal(await bookLevels(low), 10);
  assert.equal(await bookSwaps(low), 1);
  await low.page.clock.runFor(300);
  assert.deepEqual((await low.calls('set_depth')).map((c) => c.args), [{ depth: 10 }]);
  await low.page.keyboard.press('-');
  await low.page.clock.runFor(1000);
  assert.equal((await low.calls('set_depth')).length, 1);
  assert.equal(await bookSwaps(low), 1);
});

test('keys: typed into any text field they are text, never depth; nor behind the open dialog', async (t) => {
  const p = await h.open({ clock: true });
  t.after(() => p.close());
  await p.page.focus('#symbol-input');
  await p.page.keyboard.type('a-b+');
  assert.equal(await p.page.inputValue('#symbol-input'), 'a-b+');
  await p.page.click('#settings-btn');
  await p.page.locator('#settings-overlay:not(.hidden)').waitFor();
  for (const [id, text] of [['#settings-apikey', 'SK-TEST-9f8e+='], ['#settings-remote', 'wss://relay-1.test/l2'], ['#settings-quic-url', 'quic://a-b:4433']]) {
    await p.page.locator(id).fill('');
    await p.page.focus(id);
    await p.page.keyboard.type(text);
    assert.equal(await p.page.inputValue(id), text);
  }
  await p.page.click('#apikey-toggle');
  await p.page.focus('#settings-apikey');
  await p.page.keyboard.type('-');
  await p.page.focus('#settings-save');
  await p.page.keyboard.press('-');
  await p.page.keyboard.press('+');
  await p.page.clock.runFor(1000);
  assert.equal(await p.text('#depth-value'), '15');
  assert.deepEqual(await p.calls('set_depth'), []);
  // Closed, the dialog gives the keys back.
  await p.page.click('#settings-cancel');
  await p.page.locator('#book-container').click();
  await p.page.keyboard.press('-');
  assert.equal(await p.text('#depth-value'), '14');
});

test('connect keeps the previous book until the next update; a depth change redraws it', async (t) => {
  const p = await h.open({ clock: true, replies: { connect: 'defer' } });
  t.after(() => p.close());
  await p.emit('depth-update', depthUpdate({ ...bookOf(15), best_bid: 100 }));
  await p.page.fill('#symbol-input', 'NEW');
  await p.page.press('#symbol-input', 'Enter');
  assert.equal(await bookLevels(p), 15);
  assert.equal(await p.text('#tob-bid'), '100.00');
  await p.page.locator('#depth-slider').fill('11');
  assert.equal(await bookLevels(p), 11);
});
