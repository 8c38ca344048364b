// The page script: wires the toolbar, keys and settings dialog to the core's commands and draws the
// core's events. Everything shown comes from command results and events; the script keeps only what
// it needs to redraw the book on a depth change and to colour the next trade.
(function () {
  'use strict';

  // The shell injects its bridge before any page script runs.
  const bridge = window.__VEXMOOR__;
  const invoke = bridge.invoke.bind(bridge);
  const listen = bridge.listen.bind(bridge);

  const MAX_TAS_ROWS = 200;
  const NUM_PRICE_COLORS = 6;
  const DEPTH_DEBOUNCE_MS = 300;
  const NO_VALUE = '--';
  const NO_EXCHANGES = [];

  let connected = false;
  // The running session's relay link as last reported ({state, url, cause, error, retry_in}), and
  // what the status shows while it is live.
  let link = null;
  let liveText = '';
  // Whether what is drawn came over the live link, and when the last relay data arrived.
  let dataLive = false;
  let lastDataAt = null;
  let updates = '0';
  let lastTradePrice = null;
  let lastBids = [];
  let lastAsks = [];
  let depthDebounceTimer = null;

  const byId = (id) => document.getElementById(id);

  // ---- Number formats ----

  const isNumber = (x) => typeof x === 'number' && Number.isFinite(x);

  // toFixed rounds the exact binary value, ties away from zero, which is the rule wanted here; only
  // from 1e21 on does it switch to exponent form, and such doubles are whole numbers anyway.
  function fixed(x, decimals) {
    if (!isNumber(x)) return NO_VALUE;
    if (Math.abs(x) >= 1e21) {
      const whole = BigInt(x).toString();
      return decimals > 0 ? whole + '.' + '0'.repeat(decimals) : whole;
    }
    return x.toFixed(decimals);
  }

  function fmtPrice(p) {
    return fixed(p, p >= 1 ? 2 : 4);
  }

  function fmtVolume(v) {
    if (!isNumber(v)) return NO_VALUE;
    if (v >= 1000000) return fixed(v / 1000000, 1) + 'M';
    if (v >= 1000) return fixed(v / 1000, 0) + 'K';
    return fixed(v, 0);
  }

  const plain = (x) => (x === null || x === undefined ? '' : String(x));

  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    return String(err);
  }

  // Relay texts end up here: always as plain text, never as markup.
  function td(row, text, cls) {
    const cell = document.createElement('td');
    cell.textContent = text;
    if (cls) cell.className = cls;
    row.appendChild(cell);
  }

  // ---- Toolbar, book, statistics, time and sales, LULD ----

  const symbolInput = byId('symbol-input');
  const connectBtn = byId('connect-btn');
  const statusDot = byId('status-dot');
  const statusText = byId('status-text');
  const depthSlider = byId('depth-slider');
  const depthValue = byId('depth-value');
  const statsCheckbox = byId('stats-checkbox');
  const aotCheckbox = byId('aot-checkbox');
  const luldCheckbox = byId('luld-checkbox');
  const luldDot = byId('luld-dot');
  const depthStatusBar = byId('depth-status-bar');
  const companyInfo = byId('company-info');
  const statsBar = byId('stats-bar');
  const volumeBar = byId('volume-bar');
  const statPressure = byId('stat-pressure');
  const statZscore = byId('stat-zscore');
  const statDelta = byId('stat-delta');
  const statTicks = byId('stat-ticks');
  const statVol = byId('stat-vol');
  const statVwap = byId('stat-vwap');
  const tobBid = byId('tob-bid');
  const tobSpread = byId('tob-spread');
  const tobAsk = byId('tob-ask');
  const luldBar = byId('luld-bar');
  const luldUp = byId('luld-up');
  const luldDown = byId('luld-down');
  const bookSide = byId('book-side');
  const bookContainer = byId('book-container');
  const tobArea = byId('tob-area');
  const bookBody = byId('book-body');
  const tasTable = byId('tas-table');
  const tasBody = byId('tas-body');
  const spreadDisplay = byId('spread-display');
  const updateCount = byId('update-count');

  // A text too long for its room ends in an ellipsis; the tooltip shows it whole.
  function setStatus(text) {
    statusText.textContent = text;
    statusText.title = text;
  }

  const linkIsLive = () => link === null || link.state === 'live';

  // Why the link is down, in the words of the status line.
  function downText(l) {
    const error = l.error ? ': ' + l.error : '';
    const retry = typeof l.retry_in === 'number' ? ', retrying in ' + l.retry_in + ' s' : '';
    switch (l.cause) {
      case 'unreachable':
        return 'Relay unreachable' + error + retry;
      case 'key_refused':
        return 'Relay refused the key' + retry;
      case 'lost':
        return (l.error ? 'Relay connection lost' + error : 'Relay closed the connection') + retry;
      default:
        return 'Relay connection failed' + error + retry;
    }
  }

  // A session runs: the dot is green only while its link is live.
  function showSession() {
    connectBtn.textContent = 'Disconnect';
    connectBtn.className = 'connected';
    if (linkIsLive()) {
      statusDot.className = 'connected';
      setStatus(liveText);
    } else if (link.state === 'connecting') {
      statusDot.className = 'connecting';
      setStatus('Connecting to ' + plain(link.url) + '\u2026');
    } else {
      statusDot.className = 'down';
      setStatus(downText(link));
    }
    showLiveness();
  }

  function showDisconnected() {
    statusDot.className = 'disconnected';
    setStatus('Disconnected');
    connectBtn.textContent = 'Connect';
    connectBtn.className = '';
    showLiveness();
  }

  const twoDigits = (n) => String(n).padStart(2, '0');

  function clockText(ms) {
    const t = new Date(ms);
    return twoDigits(t.getHours()) + ':' + twoDigits(t.getMinutes()) + ':' + twoDigits(t.getSeconds());
  }

  // While a session waits for its link, the footer says how old the data on screen is.
  function showUpdateCount() {
    const waiting = connected && document.body.classList.contains('stale') && lastDataAt !== null;
    updateCount.textContent = 'Updates: ' + updates + (waiting ? ' \u00b7 last data ' + clockText(lastDataAt) : '');
  }

  // What is on screen is dimmed unless it came over the session's live link; the next data over a
  // live link makes it live again.
  function showLiveness() {
    const stale = !(connected && dataLive && linkIsLive());
    document.body.classList.toggle('stale', stale);
    showUpdateCount();
    showHint();
  }

  function dataArrived() {
    lastDataAt = Date.now();
    if (connected && linkIsLive() && !dataLive) {
      dataLive = true;
      showLiveness();
    }
  }

  // An empty book says what to do next.
  function showHint() {
    let hint = '';
    if (bookBody.rows.length === 0) {
      if (!connected) {
        hint = 'Type a symbol and press Enter.\nThe relay is set in the connection settings (\u2699 or Ctrl+,).';
      } else if (link !== null && link.state === 'down') {
        // The status line may be too narrow for the reason: it is said here in full.
        hint = downText(link) + '.\n' + (link.cause === 'key_refused'
          ? 'Set the API key in the connection settings (\u2699 or Ctrl+,).'
          : 'Check the relay\u2019s URL and key in the connection settings (\u2699 or Ctrl+,).');
      }
    }
    if (hint === '') bookContainer.removeAttribute('data-hint');
    else if (bookContainer.getAttribute('data-hint') !== hint) bookContainer.setAttribute('data-hint', hint);
  }

  // A separator of a wrapping bar that begins or ends a line would stand beside nothing: it is
  // hidden. Hiding it changes no size, so this runs once per change of the bars' layout.
  function markLineEdges() {
    for (const bar of [statsBar, volumeBar]) {
      for (const sep of bar.getElementsByClassName('stat-sep')) {
        const s = sep.getBoundingClientRect();
        const besideIt = (el) => {
          if (el === null) return false;
          const r = el.getBoundingClientRect();
          return r.top < s.bottom && s.top < r.bottom;
        };
        sep.classList.toggle('line-edge', !(besideIt(sep.previousElementSibling) && besideIt(sep.nextElementSibling)));
      }
    }
  }

  const lineEdges = new ResizeObserver(markLineEdges);
  for (const bar of [statsBar, volumeBar]) {
    lineEdges.observe(bar);
    for (const group of bar.getElementsByClassName('stat-group')) lineEdges.observe(group);
  }

  function setStatsBarsShown(shown) {
    const display = shown ? 'flex' : 'none';
    statsBar.style.display = display;
    volumeBar.style.display = display;
  }

  function hideLuldBand() {
    luldBar.style.display = 'none';
    luldUp.textContent = NO_VALUE;
    luldDown.textContent = NO_VALUE;
  }

  function showCompany(info) {
    let text = plain(info.long_name);
    if (info.industry || info.category) {
      text += ' | ' + plain(info.industry) + ' / ' + plain(info.category);
    }
    companyInfo.textContent = text;
  }

  function setStat(el, text, extra) {
    el.textContent = text;
    el.className = extra ? 'stat-value ' + extra : 'stat-value';
  }

  function resetStats() {
    for (const el of [statPressure, statZscore, statDelta, statTicks, statVol, statVwap]) {
      setStat(el, NO_VALUE, '');
    }
  }

  function signed(x, decimals) {
    if (!isNumber(x)) return NO_VALUE;
    return (x >= 0 ? '+' : '') + fixed(x, decimals);
  }

  function band(x, high, low) {
    if (!isNumber(x)) return '';
    if (x > high) return 'stat-bull';
    if (x < low) return 'stat-bear';
    return '';
  }

  function updateStats(p) {
    setStat(statPressure, fixed(p.pressure, 2), band(p.pressure, 1.05, 0.95));
    setStat(statZscore, signed(p.pressure_z, 2), band(p.pressure_z, 1, -1));
    setStat(statDelta, signed(p.cumulative_delta, 1), band(p.cumulative_delta, 0.5, -0.5));
    const up = p.upticks;
    const down = p.downticks;
    let ticksClass = '';
    if (up > down + 2) ticksClass = 'stat-bull';
    else if (down > up + 2) ticksClass = 'stat-bear';
    setStat(statTicks, '\u2191' + plain(up) + ' \u2193' + plain(down), ticksClass);
    if (p.total_volume > 0) statVol.textContent = fmtVolume(p.total_volume);
    if (p.vwap > 0) statVwap.textContent = fmtPrice(p.vwap);
  }

  function exchangeName(pair) {
    return pair[0] === '' || pair[0] === null || pair[0] === undefined ? 'L1' : String(pair[0]);
  }

  // One book row with its seven cells and their classes; cloning it is much cheaper than building
  // each cell anew, which matters at ten pictures a second.
  const bookRowTemplate = (() => {
    const tr = document.createElement('tr');
    for (const cls of ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size']) td(tr, '', cls);
    tr.cells[3].textContent = '\u2502';
    return tr;
  })();

  // The style sheet widens the price and size columns to their longest text and shrinks the book's
  // text when the widest row would not fit; it learns the lengths, in characters of the monospaced
  // font, from these properties.
  const shownChars = new Map();

  function setChars(el, name, chars) {
    const key = el.id + name;
    if (shownChars.get(key) === chars) return;
    shownChars.set(key, chars);
    el.style.setProperty(name, String(chars));
  }

  // Writes a cell's text only where it changed: a book picture mostly repeats the last one.
  function putText(cell, text) {
    const node = cell.firstChild;
    if (node === null) {
      if (text !== '') cell.textContent = text;
    } else if (text === '') {
      cell.textContent = '';
    } else if (node.data !== text) {
      node.data = text;
    }
    return text.length;
  }

  // The book's rows are written over in place, the missing ones added and the extra ones removed,
  // all within one task: the page shows the old book or the new one, never a part of each, and
  // the rows that did not change cost no style or layout work.
  function renderBook(bids, asks) {
    const rows = bookBody.rows;
    const hadRows = rows.length > 0;
    const added = document.createDocumentFragment();
    const levels = Math.max(bids.length, asks.length);
    let r = 0;
    let priceChars = 1;
    let sizeChars = 1;
    for (let i = 0; i < levels; i++) {
      const bid = bids[i];
      const ask = asks[i];
      const bidExch = (bid && bid.exchanges) || NO_EXCHANGES;
      const askExch = (ask && ask.exchanges) || NO_EXCHANGES;
      const subRows = Math.max(bidExch.length, askExch.length, 1);
      const levelClass = 'price-color-' + (i % NUM_PRICE_COLORS);
      for (let s = 0; s < subRows; s++, r++) {
        const b = bidExch[s];
        const a = askExch[s];
        const tr = r < rows.length ? rows[r] : added.appendChild(bookRowTemplate.cloneNode(true));
        if (tr.className !== levelClass) tr.className = levelClass;
        const cells = tr.cells;
        sizeChars = Math.max(sizeChars, putText(cells[0], b ? plain(b[1]) : ''));
        putText(cells[1], b ? exchangeName(b) : '');
        priceChars = Math.max(priceChars, putText(cells[2], bid && s === 0 ? fmtPrice(bid.price) : ''));
        priceChars = Math.max(priceChars, putText(cells[4], ask && s === 0 ? fmtPrice(ask.price) : ''));
        putText(cells[5], a ? exchangeName(a) : '');
        sizeChars = Math.max(sizeChars, putText(cells[6], a ? plain(a[1]) : ''));
      }
    }
    while (rows.length > r) bookBody.deleteRow(-1);
    if (added.firstChild !== null) bookBody.appendChild(added);
    if ((rows.length > 0) !== hadRows) showHint();
    setChars(bookSide, '--price-ch', priceChars);
    setChars(bookSide, '--size-ch', sizeChars);
  }

  function tradeClass(price) {
    if (lastTradePrice === null || price === null || price === lastTradePrice) return 'tas-flat';
    return price > lastTradePrice ? 'tas-up' : 'tas-down';
  }

  function tradeRow(trade, cls) {
    const tr = document.createElement('tr');
    tr.className = cls;
    td(tr, plain(trade.time), '');
    td(tr, fmtPrice(trade.price), cls);
    td(tr, plain(trade.size), cls);
    td(tr, plain(trade.exchange), '');
    return tr;
  }

  // Trades come oldest first; the newest ends on top, and only the newest MAX_TAS_ROWS are kept.
  function renderTrades(trades) {
    const rows = document.createDocumentFragment();
    for (let i = trades.length - 1; i >= Math.max(0, trades.length - MAX_TAS_ROWS); i--) {
      rows.appendChild(tradeRow(trades[i].trade, trades[i].cls));
    }
    tasBody.insertBefore(rows, tasBody.firstChild);
    while (tasBody.rows.length > MAX_TAS_ROWS) tasBody.deleteRow(-1);
    let timeChars = 8;
    let priceChars = 1;
    let sizeChars = 1;
    for (const row of tasBody.rows) {
      timeChars = Math.max(timeChars, row.cells[0].textContent.length);
      priceChars = Math.max(priceChars, row.cells[1].textContent.length);
      sizeChars = Math.max(sizeChars, row.cells[2].textContent.length);
    }
    setChars(tasTable, '--time-ch', timeChars);
    setChars(tasTable, '--price-ch', priceChars);
    setChars(tasTable, '--size-ch', sizeChars);
  }

  // The pending picture is always the newest, whose levels are lastBids and lastAsks.
  function renderDepth(p) {
    renderBook(lastBids, lastAsks);
    const bid = fmtPrice(p.best_bid);
    const ask = fmtPrice(p.best_ask);
    const spread = fixed(p.spread, 4);
    tobBid.textContent = bid;
    tobAsk.textContent = ask;
    tobSpread.textContent = spread;
    setChars(tobArea, '--tob-ch', Math.max(bid.length, ask.length));
    setChars(tobArea, '--spread-ch', spread.length);
    updates = plain(p.update_count);
    showUpdateCount();
    spreadDisplay.textContent = isNumber(p.spread) ? 'Spread: $' + fmtPrice(p.spread) : 'Spread: --';
    updateStats(p);
  }

  // ---- Drawing once a frame ----

  // Events may come far faster than the screen changes. Their handlers keep what they got, and the
  // next animation frame draws the newest depth picture and the trades queued since, so a burst
  // costs one pass of style and layout. Whatever else draws into the same elements draws the
  // pending work first, so the page ends as if every event had been drawn at once.
  let pendingDepth = null;
  let pendingTrades = [];
  let frame = 0;

  function requestDraw() {
    if (frame === 0) frame = requestAnimationFrame(drawPending);
  }

  function drawPending() {
    cancelAnimationFrame(frame);
    frame = 0;
    const depth = pendingDepth;
    const trades = pendingTrades;
    pendingDepth = null;
    pendingTrades = [];
    if (depth) renderDepth(depth);
    if (trades.length > 0) renderTrades(trades);
  }

  function queueTrade(trade) {
    const price = isNumber(trade.price) ? trade.price : null;
    const cls = tradeClass(price);
    lastTradePrice = price;
    pendingTrades.push({ trade, cls });
    // While no frame comes (a hidden window), only the trades that can still be shown are kept.
    if (pendingTrades.length > 2 * MAX_TAS_ROWS) pendingTrades.splice(0, pendingTrades.length - MAX_TAS_ROWS);
    requestDraw();
  }

  // ---- Connection ----

  async function handleConnect() {
    const symbol = symbolInput.value.trim().toUpperCase();
    if (symbol === '') return;
    symbolInput.value = symbol;
    drawPending();
    setStatus('Connecting\u2026');
    connectBtn.disabled = true;
    lastTradePrice = null;
    tasBody.replaceChildren();
    resetStats();
    try {
      await invoke('connect', { symbol, depth: parseInt(depthSlider.value, 10) });
      // The button stays disabled until the connection-status event that the connect causes.
    } catch (err) {
      setStatus('Error: ' + errorText(err));
      connectBtn.disabled = false;
    }
  }

  async function handleDisconnect() {
    connectBtn.disabled = true;
    try {
      await invoke('disconnect', {});
    } catch (err) {
      setStatus('Error: ' + errorText(err));
    }
    connectBtn.disabled = false;
  }

  // ---- Depth ----

  function applyDepth(depth) {
    depthValue.textContent = String(depth);
    drawPending();
    renderBook(lastBids.slice(0, depth), lastAsks.slice(0, depth));
    clearTimeout(depthDebounceTimer);
    depthDebounceTimer = setTimeout(() => {
      depthDebounceTimer = null;
      invoke('set_depth', { depth });
    }, DEPTH_DEBOUNCE_MS);
  }

  function adjustDepth(delta) {
    const current = parseInt(depthSlider.value, 10);
    const min = parseInt(depthSlider.min, 10);
    const max = parseInt(depthSlider.max, 10);
    const next = Math.min(max, Math.max(min, current + delta));
    if (next === current) return;
    depthSlider.value = String(next);
    applyDepth(next);
  }

  // ---- Handlers of the toolbar and the keyboard ----

  const TEXT_INPUT_TYPES = new Set(['text', 'password', 'search', 'url', 'email', 'tel', 'number']);

  function isTextField(el) {
    if (el === null) return false;
    if (el.tagName === 'TEXTAREA' || el.isContentEditable) return true;
    return el.tagName === 'INPUT' && TEXT_INPUT_TYPES.has(el.type);
  }

  symbolInput.addEventListener('keydown', (e) => {
    if (e.ctrlKey && e.key === 'w') {
      e.preventDefault();
      invoke('close_window', {});
      return;
    }
    if (e.key === 'Enter') handleConnect();
  });

  connectBtn.addEventListener('click', () => {
    if (connected) handleDisconnect();
    else handleConnect();
  });

  depthSlider.addEventListener('input', () => applyDepth(parseInt(depthSlider.value, 10)));

  statsCheckbox.addEventListener('change', () => {
    const visible = statsCheckbox.checked;
    setStatsBarsShown(visible);
    invoke('set_stats_visible', { visible });
  });

  aotCheckbox.addEventListener('change', () => {
    invoke('set_always_on_top', { enabled: aotCheckbox.checked });
  });

  luldCheckbox.addEventListener('change', () => {
    const enabled = luldCheckbox.checked;
    invoke('set_luld_enabled', { enabled });
    if (!enabled) hideLuldBand();
  });

  document.addEventListener('keydown', (e) => {
    if (e.ctrlKey && e.key === ',') {
      e.preventDefault();
      openSettings();
      return;
    }
    if (e.key === 'Escape') {
      if (settingsOverlay.classList.contains('hidden')) openSettings();
      else closeSettings();
      return;
    }
    if (document.activeElement === symbolInput) return;
    if (e.ctrlKey && e.key === 'w') {
      e.preventDefault();
      invoke('close_window', {});
      return;
    }
    // A key typed into a text field is text, and nothing behind the open dialog takes keys.
    if (isTextField(document.activeElement) || !settingsOverlay.classList.contains('hidden')) return;
    if (e.key === '+' || e.key === '=') {
      adjustDepth(1);
    } else if (e.key === '-') {
      adjustDepth(-1);
    }
  });

  // ---- Events ----

  listen('depth-update', (event) => {
    const p = event.payload;
    dataArrived();
    lastBids = Array.isArray(p.bids) ? p.bids : [];
    lastAsks = Array.isArray(p.asks) ? p.asks : [];
    pendingDepth = p;
    requestDraw();
  });

  listen('connection-status', (event) => {
    const p = event.payload;
    connected = p.connected === true;
    // What is drawn now is the last session's: the new session's first data makes it live.
    dataLive = false;
    if (connected) {
      liveText = p.protocol === 'quic' ? 'QUIC' : 'WebSocket';
      showSession();
    } else {
      link = null;
      showDisconnected();
    }
    connectBtn.disabled = false;
  });

  // The session's link comes before its connection-status: it is kept, and shown once the
  // session is.
  listen('relay-link', (event) => {
    link = event.payload && typeof event.payload.state === 'string' ? event.payload : null;
    if (!linkIsLive()) dataLive = false;
    if (connected) showSession();
    else showHint();
  });

  listen('company-info', (event) => showCompany(event.payload));

  listen('trade-update', (event) => {
    dataArrived();
    queueTrade(event.payload);
  });

  listen('luld-connection-status', (event) => {
    const up = event.payload.connected === true;
    luldDot.className = 'luld-dot ' + (up ? 'connected' : 'disconnected');
    if (!up) hideLuldBand();
  });

  listen('luld-update', (event) => {
    const p = event.payload;
    luldUp.textContent = fmtPrice(p.limit_up);
    luldDown.textContent = fmtPrice(p.limit_down);
    luldBar.style.display = 'flex';
  });

  listen('depth-status', (event) => {
    const text = event.payload;
    if (typeof text === 'string' && text !== '') {
      depthStatusBar.textContent = text;
      depthStatusBar.classList.remove('hidden');
    } else {
      depthStatusBar.classList.add('hidden');
      depthStatusBar.textContent = '';
    }
  });

  // ---- Settings dialog ----

  const settingsOverlay = byId('settings-overlay');
  const settingsBtn = byId('settings-btn');
  const settingsRemote = byId('settings-remote');
  const settingsApikey = byId('settings-apikey');
  const apikeyToggle = byId('apikey-toggle');
  const settingsProtocol = byId('settings-protocol');
  const settingsQuicUrl = byId('settings-quic-url');
  const settingsSave = byId('settings-save');
  const settingsCancel = byId('settings-cancel');

  // While the dialog is open, what lies behind it takes neither focus nor keys; on closing, the
  // focus goes back to where it was.
  let focusBeforeSettings = null;

  function setBehindDialogInert(inert) {
    for (const el of document.body.children) {
      if (el !== settingsOverlay && el.tagName !== 'SCRIPT') el.inert = inert;
    }
  }

  async function openSettings() {
    try {
      const s = await invoke('get_settings', {});
      settingsRemote.value = plain(s.remote);
      settingsApikey.value = plain(s.api_key);
      settingsProtocol.value = s.protocol ? String(s.protocol) : 'ws';
      settingsQuicUrl.value = plain(s.quic_url);
    } catch (err) {
      console.error('get_settings failed:', err);
    }
    if (settingsOverlay.classList.contains('hidden')) {
      focusBeforeSettings = document.activeElement;
      setBehindDialogInert(true);
      settingsOverlay.classList.remove('hidden');
    }
    settingsApikey.focus();
  }

  function closeSettings() {
    if (settingsOverlay.classList.contains('hidden')) return;
    settingsOverlay.classList.add('hidden');
    setBehindDialogInert(false);
    const back = focusBeforeSettings;
    focusBeforeSettings = null;
    if (back !== null && back !== document.body && back.isConnected) back.focus();
  }

  // A save may wait seconds on the key store: the button says it is at work meanwhile.
  async function saveSettings() {
    settingsSave.disabled = true;
    settingsSave.textContent = 'Saving\u2026';
    try {
      const notice = await invoke('save_settings', {
        remote: settingsRemote.value.trim(),
        apiKey: settingsApikey.value,
        protocol: settingsProtocol.value,
        quicUrl: settingsQuicUrl.value.trim(),
      });
      // Saved, but not all of it (the key): the user is told what was not.
      if (typeof notice === 'string') alert(notice);
      closeSettings();
    } catch (err) {
      alert('Failed to save settings: ' + errorText(err));
    } finally {
      settingsSave.disabled = false;
      settingsSave.textContent = 'Save';
    }
  }

  settingsBtn.addEventListener('click', () => openSettings());
  settingsCancel.addEventListener('click', () => closeSettings());
  settingsSave.addEventListener('click', () => saveSettings());
  settingsOverlay.addEventListener('click', (e) => {
    if (e.target === settingsOverlay) closeSettings();
  });
  apikeyToggle.addEventListener('click', () => {
    if (settingsApikey.type === 'password') {
      settingsApikey.type = 'text';
      apikeyToggle.title = 'Hide key';
    } else {
      settingsApikey.type = 'password';
      apikeyToggle.title = 'Show key';
    }
  });

  // ---- Start ----

  async function init() {
    try {
      const s = await invoke('get_state', {});
      if (typeof s.symbol === 'string' && s.symbol !== '') symbolInput.value = s.symbol;
      depthSlider.value = String(s.depth);
      depthValue.textContent = plain(s.depth);
      if (s.connected === true) {
        connected = true;
        liveText = s.symbol ? String(s.symbol) : 'Connected';
        link = s.relay_link && typeof s.relay_link.state === 'string' ? s.relay_link : null;
        showSession();
      }
      if (s.company_info !== null && s.company_info !== undefined) showCompany(s.company_info);
      statsCheckbox.checked = s.stats_visible === true;
      setStatsBarsShown(statsCheckbox.checked);
      aotCheckbox.checked = s.always_on_top === true;
    } catch (err) {
      console.error('init failed:', err);
    }
    showLiveness();
    if (!connected) symbolInput.focus();
  }

  init();
})();
