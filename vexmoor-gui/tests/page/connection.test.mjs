// Start-up restore, connect and disconnect, and the toolbar's connection display.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { depthUpdate, level, startHarness } from './harness.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h.close());

const toolbar = (p) =>
  p.page.evaluate(() => {
    const q = (id) => document.getElementById(id);
    return {
      dot: q('status-dot').className,
      status: q('status-text').textContent,
      button: q('connect-btn').textContent,
      buttonClass: q('connect-btn').className,
      disabled: q('connect-btn').disabled,
    };
  });

test('start: every event is listened to before get_state', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  assert.deepEqual(await p.page.evaluate(() => window.__test.listened()), [
    'company-info', 'connection-status', 'depth-status', 'depth-update', 'luld-connection-status',
    'luld-update', 'relay-link', 'trade-update',
  ]);
  assert.deepEqual(await p.calls(), [{ cmd: 'get_state', args: {} }]);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'symbol-input');
});

test('start: get_state restores symbol, depth, connection, company line and switches', async (t) => {
  const p = await h.open({
    state: {
      symbol: 'ABAT', connected: true, depth: 20, stats_visible: false, always_on_top: true,
      company_info: { long_name: 'Acme', industry: 'Tech', category: '' },
    },
  });
  t.after(() => p.close());
  const s = await p.page.evaluate(() => {
    const q = (id) => document.getElementById(id);
    return {
      symbol: q('symbol-input').value,
      depth: [q('depth-slider').value, q('depth-value').textContent],
      company: q('company-info').textContent,
      stats: [q('stats-checkbox').checked, q('stats-bar').style.display, q('volume-bar').style.display],
      aot: q('aot-checkbox').checked,
      luld: q('luld-checkbox').checked,
      focus: document.activeElement.id,
    };
  });
  assert.deepEqual(await toolbar(p), {
    dot: 'connected', status: 'ABAT', button: 'Disconnect', buttonClass: 'connected', disabled: false,
  });
  assert.deepEqual(s, {
    symbol: 'ABAT', depth: ['20', '20'], company: 'Acme | Tech / ', stats: [false, 'none', 'none'],
    aot: true, luld: false, focus: '',
  });
});

test('start: connected without a symbol shows "Connected"', async (t) => {
  const p = await h.open({ state: { connected: true, symbol: '' } });
  t.after(() => p.close());
  assert.equal((await toolbar(p)).status, 'Connected');
});

test('start: a depth above the slider range shows in the label and connects at 50', async (t) => {
  const p = await h.open({ state: { depth: 100 } });
  t.after(() => p.close());
  assert.equal(await p.text('#depth-value'), '100');
  assert.equal(await p.page.inputValue('#depth-slider'), '50');
  await p.page.fill('#symbol-input', 'abat');
  await p.page.press('#symbol-input', 'Enter');
  assert.deepEqual((await p.calls('connect')).map((c) => c.args), [{ symbol: 'ABAT', depth: 50 }]);
});

test('start: a failing get_state leaves the page as loaded and focuses the symbol', async (t) => {
  const p = await h.open({ replies: { get_state: { error: 'no state' } } });
  t.after(() => p.close());
  assert.deepEqual(await toolbar(p), {
    dot: 'disconnected', status: 'Disconnected', button: 'Connect', buttonClass: '', disabled: false,
  });
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'symbol-input');
  assert.ok(p.consoleErrors.some((m) => m.startsWith('init failed:') && m.includes('no state')), p.consoleErrors.join('\n'));
});

test('connect: a blank symbol does nothing', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  await p.page.fill('#symbol-input', '   ');
  await p.page.press('#symbol-input', 'Enter');
  await p.page.click('#connect-btn');
  assert.deepEqual(await p.commands(), []);
  assert.equal((await toolbar(p)).status, 'Disconnected');
  assert.equal(await p.page.inputValue('#symbol-input'), '   ');
});

test('connect: " abat " connects as ABAT and the button waits for connection-status', async (t) => {
  const p = await h.open({ replies: { connect: 'defer' } });
  t.after(() => p.close());
  // A previous session's trades and statistics go; its book stays until the new one arrives.
  await p.emit('trade-update', { time: 't', price: 1, size: 1, exchange: 'X' });
  await p.page.evaluate(() => {
    document.getElementById('stat-vol').textContent = '5K';
    document.getElementById('stat-pressure').className = 'stat-value stat-bull';
  });
  await p.page.fill('#symbol-input', ' abat ');
  await p.page.click('#connect-btn');
  assert.deepEqual((await p.calls('connect')).map((c) => c.args), [{ symbol: 'ABAT', depth: 15 }]);
  assert.equal(await p.page.inputValue('#symbol-input'), 'ABAT');
  assert.deepEqual(await toolbar(p), {
    dot: 'disconnected', status: 'Connecting\u2026', button: 'Connect', buttonClass: '', disabled: true,
  });
  assert.equal((await p.rows('#tas-body')).length, 0);
  assert.deepEqual(await p.page.evaluate(() => [...document.querySelectorAll('.stat-value')].map((e) => e.textContent + ' ' + e.className)),
    Array(6).fill('-- stat-value'));

  await p.settle('connect', true, null);
  assert.equal((await toolbar(p)).disabled, true, 'success alone does not enable the button');
  await p.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'quic' });
  assert.deepEqual(await toolbar(p), {
    dot: 'connected', status: 'QUIC', button: 'Disconnect', buttonClass: 'connected', disabled: false,
  });
});

test('connect: the event may come before the command settles', async (t) => {
  const p = await h.open({ replies: { connect: 'defer' } });
  t.after(() => p.close());
  await p.page.fill('#symbol-input', 'ABAT');
  await p.page.click('#connect-btn');
  await p.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws' });
  await p.settle('connect', true, null);
  assert.deepEqual(await toolbar(p), {
    dot: 'connected', status: 'WebSocket', button: 'Disconnect', buttonClass: 'connected', disabled: false,
  });
});

test('connect: failure shows the error and enables the button', async (t) => {
  const p = await h.open({ replies: { connect: { error: 'relay unreachable' } } });
  t.after(() => p.close());
  await p.page.fill('#symbol-input', 'abat');
  await p.page.press('#symbol-input', 'Enter');
  await p.tick();
  assert.deepEqual(await toolbar(p), {
    dot: 'disconnected', status: 'Error: relay unreachable', button: 'Connect', buttonClass: '', disabled: false,
  });
});

test('connection-status: transport names and the fall back to disconnected', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  for (const [protocol, shown] of [['quic', 'QUIC'], ['ws', 'WebSocket'], ['direct', 'WebSocket'], [null, 'WebSocket'], ['QUIC', 'WebSocket']]) {
    await p.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol });
    assert.equal((await toolbar(p)).status, shown, String(protocol));
  }
  // The LULD dot and band belong to the LULD events only.
  await p.emit('luld-connection-status', { connected: true });
  await p.emit('luld-update', { symbol: 'ABAT', limit_up: 11, limit_down: 9, indicator: null });
  await p.emit('connection-status', { connected: false, symbol: 'ABAT', ibkr_rows: 10, protocol: null });
  assert.deepEqual(await toolbar(p), {
    dot: 'disconnected', status: 'Disconnected', button: 'Connect', buttonClass: '', disabled: false,
  });
  assert.equal(await p.className('#luld-dot'), 'luld-dot connected');
  assert.equal(await p.display('#luld-bar'), 'flex');
  // With connected false again, the button connects.
  await p.page.fill('#symbol-input', 'ZZ');
  await p.page.click('#connect-btn');
  assert.equal((await p.calls('connect')).length, 1);
});

const link = (state, extra = {}) => ({
  state, url: 'ws://relay/api?api_key=***', cause: null, error: null, retry_in: null, ...extra,
});
const down = (cause, error) => link('down', { cause, error, retry_in: 5 });

const liveness = (p) =>
  p.page.evaluate(() => ({
    stale: document.body.classList.contains('stale'),
    updates: document.getElementById('update-count').textContent,
    hint: document.getElementById('book-container').getAttribute('data-hint'),
  }));

test('relay-link: the status says how the link is, and the dot is green only while it is live', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  // The session's first report comes before its connection-status.
  await p.emit('relay-link', link('connecting'));
  await p.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws' });
  assert.deepEqual(await toolbar(p), {
    dot: 'connecting', status: 'Connecting to ws://relay/api?api_key=***\u2026', button: 'Disconnect',
    buttonClass: 'connected', disabled: false,
  });
  const cases = [
    [down('unreachable', 'Host not found (authoritative)'), 'Relay unreachable: Host not found (authoritative), retrying in 5 s'],
    [down('key_refused', 'The WebSocket handshake was declined by the remote peer (HTTP 403 Forbidden)'), 'Relay refused the key, retrying in 5 s'],
    [down('failed', 'certificate verify failed'), 'Relay connection failed: certificate verify failed, retrying in 5 s'],
    [down('lost', 'Connection timed out'), 'Relay connection lost: Connection timed out, retrying in 5 s'],
    [down('lost', ''), 'Relay closed the connection, retrying in 5 s'],
  ];
  for (const [report, shown] of cases) {
    await p.emit('relay-link', report);
    assert.deepEqual([(await toolbar(p)).dot, (await toolbar(p)).status], ['down', shown], report.cause);
  }
  await p.emit('relay-link', link('live'));
  assert.deepEqual([(await toolbar(p)).dot, (await toolbar(p)).status], ['connected', 'WebSocket']);
  // Disconnect forgets the link; the next session starts from its own first report.
  await p.emit('connection-status', { connected: false, symbol: 'ABAT', ibkr_rows: 10, protocol: null });
  assert.equal((await toolbar(p)).dot, 'disconnected');
});

test('relay-link: data not drawn over a live link is dimmed, with the time of the last data', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  assert.match((await liveness(p)).hint, /Type a symbol and press Enter/);
  await p.emit('relay-link', link('connecting'));
  await p.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'quic' });
  assert.deepEqual(await liveness(p), { stale: true, updates: 'Updates: 0', hint: null });
  // Down before any data: the empty book says where to look.
  await p.emit('relay-link', down('unreachable', 'Connection refused'));
  assert.equal((await liveness(p)).hint, 'Relay unreachable: Connection refused, retrying in 5 s.\n' +
    'Check the relay\u2019s URL and key in the connection settings (\u2699 or Ctrl+,).');
  await p.emit('relay-link', down('key_refused', 'HTTP 403'));
  assert.match((await liveness(p)).hint, /^Relay refused the key, retrying in 5 s\.\nSet the API key/);
  // Live, then data: live.
  await p.emit('relay-link', link('live'));
  await p.emit('depth-update', depthUpdate({ bids: [level(10.5, ['NSDQ', 300])], update_count: 7 }));
  assert.deepEqual(await liveness(p), { stale: false, updates: 'Updates: 7', hint: null });
  // The link drops: the book stays, dimmed, and says when its data came.
  await p.emit('relay-link', down('lost', 'Connection timed out'));
  const stale = await liveness(p);
  assert.equal(stale.stale, true);
  assert.match(stale.updates, /^Updates: 7 \u00b7 last data \d\d:\d\d:\d\d$/);
  // Back: still dimmed until the next data comes over the new connection.
  await p.emit('relay-link', link('connecting'));
  await p.emit('relay-link', link('live'));
  assert.equal((await liveness(p)).stale, true);
  await p.emit('trade-update', { time: '10:00:00', price: 10.5, size: 1, exchange: 'NSDQ' });
  assert.equal((await liveness(p)).stale, false);
  assert.equal((await liveness(p)).updates, 'Updates: 7');
});

test('start: get_state brings the running session\u2019s link', async (t) => {
  const p = await h.open({
    state: { connected: true, symbol: 'ABAT', relay_link: down('unreachable', 'Connection refused') },
  });
  t.after(() => p.close());
  assert.deepEqual([(await toolbar(p)).dot, (await toolbar(p)).status],
    ['down', 'Relay unreachable: Connection refused, retrying in 5 s']);
  assert.equal((await liveness(p)).stale, true);
});

test('disconnect: button disabled until the command settles, errors shown', async (t) => {
  const p = await h.open({ state: { connected: true, symbol: 'ABAT' }, replies: { disconnect: 'defer' } });
  t.after(() => p.close());
  await p.page.click('#connect-btn');
  assert.deepEqual(await p.commands(), [{ cmd: 'disconnect', args: {} }]);
  assert.equal((await toolbar(p)).disabled, true);
  assert.equal((await toolbar(p)).status, 'ABAT');
  await p.settle('disconnect', false, 'stop failed');
  assert.deepEqual(await toolbar(p), {
    dot: 'connected', status: 'Error: stop failed', button: 'Disconnect', buttonClass: 'connected', disabled: false,
  });
  await p.page.click('#connect-btn');
  await p.settle('disconnect', true, null);
  await p.emit('connection-status', { connected: false, symbol: 'ABAT', ibkr_rows: 10, protocol: null });
  assert.deepEqual(await toolbar(p), {
    dot: 'disconnected', status: 'Disconnected', button: 'Connect', buttonClass: '', disabled: false,
  });
});

test('check boxes send their commands; a refused one keeps the user\u2019s choice', async (t) => {
  const p = await h.open({ replies: { set_always_on_top: { error: 'no window' } } });
  t.after(() => p.close());
  await p.page.click('.aot-label:has(#stats-checkbox)');
  assert.equal(await p.display('#stats-bar'), 'none');
  assert.equal(await p.display('#volume-bar'), 'none');
  await p.page.click('#stats-checkbox');
  assert.equal(await p.display('#stats-bar'), 'flex');
  await p.page.click('#aot-checkbox');
  await p.page.click('#luld-checkbox');
  assert.deepEqual(await p.commands(), [
    { cmd: 'set_stats_visible', args: { visible: false } },
    { cmd: 'set_stats_visible', args: { visible: true } },
    { cmd: 'set_always_on_top', args: { enabled: true } },
    { cmd: 'set_luld_enabled', args: { enabled: true } },
  ]);
  assert.equal(await p.page.isChecked('#aot-checkbox'), true);
  p.allowErrors = true; // the refused fire-and-forget command surfaces as an unhandled rejection
});

test('keys: Ctrl+w closes from anywhere, Ctrl+Shift+W does not', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  await p.page.focus('#symbol-input');
  await p.page.keyboard.press('Control+w');
  await p.page.keyboard.press('Control+Shift+W');
  await p.page.focus('#depth-slider');
  await p.page.keyboard.press('Control+w');
  assert.deepEqual(await p.commands(), [
    { cmd: 'close_window', args: {} },
    { cmd: 'close_window', args: {} },
  ]);
});
