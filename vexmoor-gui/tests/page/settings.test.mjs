// The connection settings dialog.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { DEFAULT_SETTINGS, startHarness } from './harness.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h.close());

const isOpen = (p) => p.page.evaluate(() => !document.getElementById('settings-overlay').classList.contains('hidden'));
const fields = (p) =>
  p.page.evaluate(() => ['settings-remote', 'settings-apikey', 'settings-protocol', 'settings-quic-url'].map((id) => document.getElementById(id).value));

test('open: shown only once get_settings answers, fields filled, key focused', async (t) => {
  const p = await h.open({ replies: { get_settings: 'defer' } });
  t.after(() => p.close());
  await p.page.click('#settings-btn');
  assert.deepEqual(await p.commands(), [{ cmd: 'get_settings', args: {} }]);
  assert.equal(await isOpen(p), false);
  await p.settle('get_settings', true, DEFAULT_SETTINGS);
  assert.equal(await isOpen(p), true);
  assert.equal(await p.display('#settings-overlay'), 'flex');
  assert.deepEqual(await fields(p), [DEFAULT_SETTINGS.remote, 'k-123', 'ws', DEFAULT_SETTINGS.quic_url]);
  assert.equal(await p.page.evaluate(() => document.activeElement.id), 'settings-apikey');
});

test('open: a failing get_settings logs and opens anyway', async (t) => {
  const p = await h.open({ replies: { get_settings: { error: 'locked' } } });
  t.after(() => p.close());
  await p.page.keyboard.press('Control+,');
  await p.tick();
  assert.equal(await isOpen(p), true);
  assert.ok(p.consoleErrors.some((m) => m.startsWith('get_settings failed:') && m.includes('locked')), p.consoleErrors.join('\n'));
});

test('protocol: empty means ws, an unknown value leaves no choice and saves empty', async (t) => {
  const p = await h.open({ replies: { get_settings: 'defer' } });
  t.after(() => p.close());
  for (const [stored, shown] of [['', 'ws'], ['quic', 'quic'], ['tcp', '']]) {
    await p.page.keyboard.press('Escape');
    await p.settle('get_settings', true, { ...DEFAULT_SETTINGS, protocol: stored, quic_url: '' });
    assert.equal((await fields(p))[2], shown, `stored ${JSON.stringify(stored)}`);
    await p.page.keyboard.press('Escape');
  }
  await p.page.keyboard.press('Escape');
  await p.settle('get_settings', true, { ...DEFAULT_SETTINGS, protocol: 'tcp' });
  await p.page.click('#settings-save');
  await p.tick();
  assert.equal((await p.calls('save_settings'))[0].args.protocol, '');
});

test('open and close: Escape toggles, Ctrl+, refetches, Cancel and backdrop close, fields kept', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  await p.page.keyboard.press('Escape');
  await p.tick();
  assert.equal(await isOpen(p), true);
  await p.page.keyboard.press('Escape');
  assert.equal(await isOpen(p), false);

  await p.page.click('#settings-btn');
  await p.tick();
  await p.page.fill('#settings-remote', 'wss://edited');
  await p.page.keyboard.press('Control+,');
  await p.tick();
  assert.equal((await fields(p))[0], DEFAULT_SETTINGS.remote, 'unsaved edits are overwritten');
  assert.equal(await isOpen(p), true);

  await p.page.fill('#settings-remote', 'wss://edited');
  await p.page.click('#settings-cancel');
  assert.equal(await isOpen(p), false);
  assert.equal((await fields(p))[0], 'wss://edited', 'closing resets nothing');

  await p.page.click('#settings-btn');
  await p.tick();
  await p.page.click('.modal-body');
  await p.page.click('.modal-header');
  assert.equal(await isOpen(p), true, 'clicks inside the dialog keep it open');
  await p.page.mouse.click(5, 440);
  assert.equal(await isOpen(p), false, 'a click on the backdrop closes');
  assert.equal((await p.calls('get_settings')).length, 4);
  assert.deepEqual(await p.calls('save_settings'), []);
});

test('save: trimmed URLs, key as typed, button disabled while waiting, closes on success', async (t) => {
  const p = await h.open({ replies: { save_settings: 'defer' } });
  t.after(() => p.close());
  await p.page.click('#settings-btn');
  await p.tick();
  await p.page.fill('#settings-remote', '  wss://relay.example/api/ws/l2 ');
  await p.page.fill('#settings-apikey', ' key with blanks ');
  await p.page.selectOption('#settings-protocol', 'quic');
  await p.page.fill('#settings-quic-url', '\tquic://relay.example:4433  ');
  await p.page.press('#settings-quic-url', 'Enter');
  assert.deepEqual(await p.calls('save_settings'), [], 'Enter saves nothing');
  await p.page.click('#settings-save');
  assert.deepEqual((await p.calls('save_settings')).map((c) => c.args), [{
    remote: 'wss://relay.example/api/ws/l2', apiKey: ' key with blanks ', protocol: 'quic', quicUrl: 'quic://relay.example:4433',
  }]);
  assert.equal(await p.page.isDisabled('#settings-save'), true);
  assert.equal(await p.page.textContent('#settings-save'), 'Saving\u2026');
  await p.settle('save_settings', true, null);
  assert.equal(await isOpen(p), false);
  assert.equal(await p.page.isDisabled('#settings-save'), false);
  assert.equal(await p.page.textContent('#settings-save'), 'Save');
  assert.deepEqual(p.dialogs, []);
});

test('save: a notice (saved, but the key was not stored) is shown as it is, and the dialog closes', async (t) => {
  const notice = 'Settings saved, but the API key could not be stored: no Secret Service';
  const p = await h.open({ replies: { save_settings: { ok: notice } } });
  t.after(() => p.close());
  await p.page.click('#settings-btn');
  await p.tick();
  await p.page.click('#settings-save');
  await p.tick();
  assert.deepEqual(p.dialogs, [{ type: 'alert', message: notice }]);
  assert.equal(await isOpen(p), false);
  assert.equal(await p.page.textContent('#settings-save'), 'Save');
});

test('save: failure alerts, keeps the dialog open and enables Save again', async (t) => {
  const p = await h.open({ replies: { save_settings: { error: 'cannot create folder' } } });
  t.after(() => p.close());
  await p.page.click('#settings-btn');
  await p.tick();
  await p.page.click('#settings-save');
  await p.tick();
  assert.deepEqual(p.dialogs, [{ type: 'alert', message: 'Failed to save settings: cannot create folder' }]);
  assert.equal(await isOpen(p), true);
  assert.equal(await p.page.isDisabled('#settings-save'), false);
});

test('key toggle: shows and hides the key, and keeps its mode across a reopen', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  const mode = () => p.page.evaluate(() => [document.getElementById('settings-apikey').type, document.getElementById('apikey-toggle').title]);
  await p.page.click('#settings-btn');
  await p.tick();
  await p.page.click('#apikey-toggle');
  assert.deepEqual(await mode(), ['text', 'Hide key']);
  assert.equal(await isOpen(p), true);
  await p.page.click('#settings-cancel');
  await p.page.click('#settings-btn');
  await p.tick();
  assert.deepEqual(await mode(), ['text', 'Hide key']);
  await p.page.click('#apikey-toggle');
  assert.deepEqual(await mode(), ['password', 'Show key']);
  assert.deepEqual(await p.calls('save_settings'), []);
});

test('look: labels in capitals beside their fields, overlay over everything', async (t) => {
  const p = await h.open();
  t.after(() => p.close());
  await p.page.click('#settings-btn');
  await p.tick();
  const look = await p.page.evaluate(() => {
    const label = document.querySelector('.modal-label');
    const overlay = document.getElementById('settings-overlay');
    const dialog = document.querySelector('.modal-dialog').getBoundingClientRect();
    return {
      transform: getComputedStyle(label).textTransform,
      parent: label.parentElement.className,
      backdrop: getComputedStyle(overlay).backgroundColor,
      top: document.elementFromPoint(5, 5) === overlay,
      dialog: [dialog.width, Math.round(dialog.left + dialog.width / 2), Math.round(dialog.top + dialog.height / 2)],
    };
  });
  assert.deepEqual(look, { transform: 'uppercase', parent: 'modal-body', backdrop: 'rgba(0, 0, 0, 0.65)', top: true, dialog: [420, 380, 225] });
});

test('focus: kept in the open dialog, given back on closing', async (t) => {
  const p = await h.open({ state: { symbol: 'ABAT' } });
  t.after(() => p.close());
  const focused = () => p.page.evaluate(() => document.activeElement.id);
  const inert = () => p.page.evaluate(() => [...document.body.children].filter((e) => e.inert).map((e) => e.id));
  await p.page.focus('#symbol-input');
  await p.page.keyboard.press('Control+,');
  await p.page.locator('#settings-overlay:not(.hidden)').waitFor();
  assert.deepEqual(await inert(), ['toolbar', 'depth-status-bar', 'company-info', 'main-content', 'footer']);
  const seen = new Set();
  for (let i = 0; i < 16; i++) {
    await p.page.keyboard.press(i % 2 ? 'Shift+Tab' : 'Tab');
    await p.page.keyboard.press('Tab');
    seen.add(await p.page.evaluate(() => (document.getElementById('settings-overlay').contains(document.activeElement) ? 'dialog' : document.activeElement.id || document.activeElement.tagName)));
  }
  await p.page.focus('#settings-cancel');
  await p.page.keyboard.press('Tab');
  await p.page.keyboard.press('Space');
  assert.ok(!seen.has('symbol-input') && (await focused()) !== 'symbol-input', [...seen].join());
  assert.equal(await p.page.inputValue('#symbol-input'), 'ABAT');
  for (const close of ['Escape', 'cancel', 'backdrop']) {
    if (close === 'Escape') await p.page.keyboard.press('Escape');
    else if (close === 'cancel') await p.page.click('#settings-cancel');
    else await p.page.mouse.click(5, 440);
    assert.equal(await isOpen(p), false, close);
    assert.deepEqual(await inert(), [], close);
    assert.equal(await focused(), 'symbol-input', close);
    await p.page.keyboard.press('Control+,');
    await p.page.locator('#settings-overlay:not(.hidden)').waitFor();
  }
});
