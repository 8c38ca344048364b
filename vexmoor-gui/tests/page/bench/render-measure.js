// The render benchmark's measurement, run inside the page by both runners (Chromium through
// render.bench.mjs, WebKitGTK through render_webkit.py). window.__measureRender() times the page's
// own handlers, the animation frame that draws them and a forced style and layout pass, and returns
// the medians in milliseconds; window.__renderReport() prints them as the benchmark's table.
(() => {
  const LEVELS = 50;
  const PER_LEVEL = 3;
  const BATCH = 10;
  const BATCHES = 150;
  const BURST = 100;

  const level = (price, exchanges) => ({ price, total_size: exchanges.reduce((n, e) => n + e[1], 0), exchanges });
  const side = (base, step, tick) =>
    Array.from({ length: LEVELS }, (_, i) =>
      level(Math.round((base + step * i + tick) * 100) / 100,
        Array.from({ length: PER_LEVEL }, (_, k) => [`X${k}`, 100 * (PER_LEVEL - k) + tick * 100])),
    );
  // The second picture moves every price by a tick and changes every size.
  const picture = (tick, extra) => ({
    bids: side(100, -0.01, tick),
    asks: side(100.01, 0.01, tick),
    spread: 0.01,
    best_bid: 100 + tick,
    best_ask: 100.01 + tick,
    update_count: 1,
    pressure: 1.1,
    pressure_z: 0.4,
    cumulative_delta: 12,
    upticks: 3,
    downticks: 1,
    total_volume: 1234567,
    vwap: 100.004,
    ...extra,
  });

  const GOAL_MS = 3;

  window.__renderReport = (r, engine) => {
    const ms = (x) => x.toFixed(3).padStart(7) + ' ms';
    return [
      `${engine} at ${window.innerWidth} x ${window.innerHeight}; book: ${r.levels} levels per side x ${r.perLevel} exchanges = ${r.rows} rows; median of ${r.batches} batches of ${r.batch}`,
      `depth-update: script only                  ${ms(r.depthScript)}`,
      `depth-update: script + style + layout      ${ms(r.depth)}`,
      `peer: innerHTML string + style + layout    ${ms(r.peer)}   ratio ${(r.depth / r.peer).toFixed(2)}`,
      `one trade-update: script + style + layout  ${ms(r.trade)}`,
      `${r.burst} trade-updates in one frame            ${ms(r.burstFrame)}`,
      `goal: depth-update under ${GOAL_MS} ms with style and layout -> ${r.depth < GOAL_MS ? 'met' : 'NOT met'}`,
    ].join('\n');
  };

  window.__measureRender = () => {
    const payloads = [picture(0, {}), picture(0.01, { pressure: 0.9, pressure_z: -1.4, update_count: 2 })];
    const onDepth = window.__test.handlers('depth-update')[0];
    const onTrade = window.__test.handlers('trade-update')[0];
    const body = document.getElementById('book-body');
    // The page draws in its next animation frame; here that frame comes at once, when asked.
    const frames = [];
    window.requestAnimationFrame = (fn) => frames.push(fn);
    window.cancelAnimationFrame = () => {};
    const frame = () => {
      for (const fn of frames.splice(0)) fn(performance.now());
    };
    const layout = () => void document.body.offsetHeight;
    const median = (xs) => {
      const s = [...xs].sort((x, y) => x - y);
      return s[Math.floor(s.length / 2)];
    };
    const measure = (fn) => {
      for (let i = 0; i < 50; i++) fn(i);
      const per = [];
      for (let k = 0; k < BATCHES; k++) {
        const t0 = performance.now();
        for (let i = 0; i < BATCH; i++) fn(i);
        per.push((performance.now() - t0) / BATCH);
      }
      return median(per);
    };
    const esc = (s) => String(s).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
    const cell = (text, cls) => (cls ? `<td class="${cls}">` : '<td>') + esc(text) + '</td>';
    // The peer: the same rows as one HTML string.
    const peer = (bids, asks) => {
      let html = '';
      for (let i = 0; i < Math.max(bids.length, asks.length); i++) {
        const bl = bids[i], al = asks[i];
        const bx = bl ? bl.exchanges : [], ax = al ? al.exchanges : [];
        for (let s = 0; s < Math.max(bx.length, ax.length, 1); s++) {
          html += `<tr class="price-color-${i % 6}">` +
            cell(bx[s] ? bx[s][1] : '', 'bid-size') + cell(bx[s] ? bx[s][0] || 'L1' : '', '') +
            cell(bl && s === 0 ? bl.price.toFixed(2) : '', 'bid-price') + cell('\u2502', '') +
            cell(al && s === 0 ? al.price.toFixed(2) : '', 'ask-price') + cell(ax[s] ? ax[s][0] || 'L1' : '', '') +
            cell(ax[s] ? ax[s][1] : '', 'ask-size') + '</tr>';
        }
      }
      body.innerHTML = html;
    };
    const trade = (n) => ({ time: '09:30:00', price: 100 + (n % 7) / 100, size: 100 + n, exchange: 'NSDQ' });
    const depth = (i) => {
      onDepth({ payload: payloads[i & 1] });
      frame();
    };
    const out = { levels: LEVELS, perLevel: PER_LEVEL, batch: BATCH, batches: BATCHES, burst: BURST };
    depth(0);
    layout();
    out.rows = body.rows.length;
    out.depthScript = measure(depth);
    out.depth = measure((i) => {
      depth(i);
      layout();
    });
    for (let n = 0; n < 200; n++) onTrade({ payload: trade(n) });
    frame();
    out.trade = measure((i) => {
      onTrade({ payload: trade(i) });
      frame();
      layout();
    });
    out.burstFrame = measure((i) => {
      for (let n = 0; n < BURST; n++) onTrade({ payload: trade(i + n) });
      frame();
      layout();
    });
    out.peer = measure((i) => {
      peer(payloads[i & 1].bids, payloads[i & 1].asks);
      layout();
    });
    return out;
  };
})();
