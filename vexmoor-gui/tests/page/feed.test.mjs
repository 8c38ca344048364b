// Statistics, number formats, time and sales, company line, LULD band and the notice strip.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { depthUpdate, startHarness } from './harness.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h.close());

const stat = (p, id) => p.page.evaluate((i) => {
  const el = document.getElementById(i);
  return [el.textContent, el.className];
}, id);

test('fmtPrice: 2 decimals from 1 up, else 4; exact value rounded, halves away from zero', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  const cases = [
    [0.5, '0.5000'], [1, '1.00'], [1.125, '1.13'], [2.675, '2.67'], [10.005, '10.01'], [123.455, '123.45'],
    [1.005, '1.00'], [0, '0.0000'], [0.00015, '0.0001'], [0.03125, '0.0313'], [-0.03125, '-0.0313'],
    [-2, '-2.0000'], [0.99996, '1.0000'], [1e21, '1000000000000000000000.00'], [null, '--'],
  ];
  for (const [price, shown] of cases) {
    await p.emit('luld-update', { symbol: 'ABAT', limit_up: price, limit_down: price, indicator: null });
    assert.equal(await p.text('#luld-up'), shown, `fmtPrice(${price})`);
  }
});

test('fmtVolume: M with 1 decimal, K with none, plain below 1000', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  const cases = [
    [999999, '1000K'], [1000000, '1.0M'], [999, '999'], [1500, '2K'], [2500, '3K'], [999.5, '1000'],
    [1250000, '1.3M'], [0.4, '0'], [1049999, '1.0M'], [12345678, '12.3M'],
  ];
  for (const [volume, shown] of cases) {
    await p.emit('depth-update', depthUpdate({ total_volume: volume }));
    assert.equal(await p.text('#stat-vol'), shown, `fmtVolume(${volume})`);
  }
});

test('updateStats: texts and colour classes', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  const base = { pressure: 1, pressure_z: 0, cumulative_delta: 0, upticks: 0, downticks: 0 };
  const cases = [
    // [payload fields, element, text, class]
    [{ pressure: 1.06 }, 'stat-pressure', '1.06', 'stat-value stat-bull'],
    [{ pressure: 1.05 }, 'stat-pressure', '1.05', 'stat-value'],
    [{ pressure: 0.95 }, 'stat-pressure', '0.95', 'stat-value'],
    [{ pressure: 0.949 }, 'stat-pressure', '0.95', 'stat-value stat-bear'],
    [{ pressure_z: null }, 'stat-zscore', '--', 'stat-value'],
    [{ pressure_z: -0.001 }, 'stat-zscore', '-0.00', 'stat-value'],
    [{ pressure_z: 0 }, 'stat-zscore', '+0.00', 'stat-value'],
    [{ pressure_z: 1 }, 'stat-zscore', '+1.00', 'stat-value'],
    [{ pressure_z: 1.5 }, 'stat-zscore', '+1.50', 'stat-value stat-bull'],
    [{ pressure_z: -1.005 }, 'stat-zscore', '-1.00', 'stat-value stat-bear'],
    [{ cumulative_delta: 0 }, 'stat-delta', '+0.0', 'stat-value'],
    [{ cumulative_delta: 0.5 }, 'stat-delta', '+0.5', 'stat-value'],
    [{ cumulative_delta: 0.6 }, 'stat-delta', '+0.6', 'stat-value stat-bull'],
    [{ cumulative_delta: -0.04 }, 'stat-delta', '-0.0', 'stat-value'],
    [{ cumulative_delta: -12.25 }, 'stat-delta', '-12.3', 'stat-value stat-bear'],
    [{ upticks: 5, downticks: 2 }, 'stat-ticks', '\u21915 \u21932', 'stat-value stat-bull'],
    [{ upticks: 4, downticks: 2 }, 'stat-ticks', '\u21914 \u21932', 'stat-value'],
    [{ upticks: 8, downticks: 4 }, 'stat-ticks', '\u21918 \u21934', 'stat-value stat-bull'],
    [{ upticks: 2, downticks: 5 }, 'stat-ticks', '\u21912 \u21935', 'stat-value stat-bear'],
  ];
  for (const [fields, id, text, cls] of cases) {
    await p.emit('depth-update', depthUpdate({ ...base, ...fields }));
    assert.deepEqual(await stat(p, id), [text, cls], JSON.stringify(fields));
  }
});

test('updateStats: volume and VWAP change only when positive', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  await p.emit('depth-update', depthUpdate({ total_volume: 0, vwap: 0 }));
  assert.deepEqual(await stat(p, 'stat-vol'), ['--', 'stat-value']);
  assert.deepEqual(await stat(p, 'stat-vwap'), ['--', 'stat-value']);
  await p.emit('depth-update', depthUpdate({ total_volume: 5000, vwap: 10.125 }));
  await p.emit('depth-update', depthUpdate({ total_volume: 0, vwap: null }));
  assert.deepEqual(await stat(p, 'stat-vol'), ['5K', 'stat-value']);
  assert.deepEqual(await stat(p, 'stat-vwap'), ['10.13', 'stat-value']);
});

test('renderTrade: colours against the last price, newest on top, 200 rows kept', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  const trade = (price, n, exchange = 'NSDQ') => p.emit('trade-update', { time: `09:30:${n}`, price, size: n, exchange });
  await trade(10, 1);
  await trade(10, 2);
  await trade(10.01, 3);
  await trade(9.99, 4, '');
  let rows = await p.rows('#tas-body');
  assert.deepEqual(rows.map((r) => [r.cls, r.cells, r.cellClasses]), [
    ['tas-down', ['09:30:4', '9.99', '4', ''], ['', 'tas-down', 'tas-down', '']],
    ['tas-up', ['09:30:3', '10.01', '3', 'NSDQ'], ['', 'tas-up', 'tas-up', '']],
    ['tas-flat', ['09:30:2', '10.00', '2', 'NSDQ'], ['', 'tas-flat', 'tas-flat', '']],
    ['tas-flat', ['09:30:1', '10.00', '1', 'NSDQ'], ['', 'tas-flat', 'tas-flat', '']],
  ]);
  for (let n = 5; n <= 201; n++) await trade(10, n);
  rows = await p.rows('#tas-body');
  assert.equal(rows.length, 200);
  assert.equal(rows[0].cells[0], '09:30:201');
  assert.equal(rows[199].cells[0], '09:30:2', 'the oldest went');
  await trade(10, 202);
  rows = await p.rows('#tas-body');
  assert.equal(rows.length, 200);
  assert.equal(rows[199].cells[0], '09:30:3');

  // A connect forgets the last price: the next trade is flat whatever its price.
  await p.page.fill('#symbol-input', 'NEXT');
  await p.page.press('#symbol-input', 'Enter');
  await trade(20, 1);
  rows = await p.rows('#tas-body');
  assert.equal(rows.length, 1);
  assert.equal(rows[0].cls, 'tas-flat');
  // A price that arrived as null is drawn flat and does not colour the next one.
  await trade(null, 2);
  await trade(21, 3);
  rows = await p.rows('#tas-body');
  assert.deepEqual(rows.slice(0, 2).map((r) => [r.cls, r.cells[1]]), [['tas-flat', '21.00'], ['tas-flat', '--']]);
});

test('company-info: the three line forms', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  const cases = [
    [{ long_name: 'Acme', industry: 'Tech', category: '' }, 'Acme | Tech / '],
    [{ long_name: 'Acme', industry: '', category: '' }, 'Acme'],
    [{ long_name: 'Acme', industry: '', category: 'Software' }, 'Acme |  / Software'],
    [{ long_name: 'Acme', industry: 'Tech', category: 'Software' }, 'Acme | Tech / Software'],
  ];
  for (const [payload, line] of cases) {
    await p.emit('company-info', payload);
    assert.equal(await p.text('#company-info'), line);
  }
});

test('LULD: dot, band and check box', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  const band = () => p.page.evaluate(() => [
    getComputedStyle(document.getElementById('luld-bar')).display,
    document.getElementById('luld-up').textContent,
    document.getElementById('luld-down').textContent,
  ]);
  // The core may have LULD on from its command line while the box starts unchecked.
  await p.emit('luld-connection-status', { connected: true });
  assert.equal(await p.className('#luld-dot'), 'luld-dot connected');
  await p.emit('luld-update', { symbol: 'ABAT', limit_up: 11.5, limit_down: 0.95, indicator: null });
  assert.deepEqual(await band(), ['flex', '11.50', '0.9500']);
  assert.equal(await p.page.isChecked('#luld-checkbox'), false);
  await p.page.click('#luld-checkbox');
  assert.deepEqual(await band(), ['flex', '11.50', '0.9500']);
  await p.page.click('#luld-checkbox');
  assert.deepEqual(await band(), ['none', '--', '--']);
  assert.deepEqual((await p.calls('set_luld_enabled')).map((c) => c.args), [{ enabled: true }, { enabled: false }]);
  await p.emit('luld-update', { symbol: 'ABAT', limit_up: 12, limit_down: 10, indicator: null });
  assert.deepEqual(await band(), ['flex', '12.00', '10.00']);
  await p.emit('luld-connection-status', { connected: false });
  assert.equal(await p.className('#luld-dot'), 'luld-dot disconnected');
  assert.deepEqual(await band(), ['none', '--', '--']);
});

test('depth-status: a text shows the strip, an empty text hides and empties it', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  await p.emit('depth-status', 'Book rebuilding');
  assert.equal(await p.display('#depth-status-bar'), 'block');
  assert.equal(await p.text('#depth-status-bar'), 'Book rebuilding');
  await p.emit('depth-status', '');
  assert.equal(await p.display('#depth-status-bar'), 'none');
  assert.equal(await p.text('#depth-status-bar'), '');
  assert.equal(await p.className('#depth-status-bar'), 'hidden');
});
