// Render cost of the page in Chromium at 760 x 450, run by hand (`cmake --build --preset debug
// --target page_bench`). Each timed step is the event handlers, the animation frame that draws
// them and a forced style and layout pass, so the figure is script, style and layout together.
// The book is 50 levels per side with 3 exchanges each (150 rows); its peer, measured in the same
// page, is the same table written as one escaped HTML string through innerHTML.
import { bookOf, depthUpdate, startHarness } from '../harness.mjs';

const LEVELS = 50;
const PER_LEVEL = 3;
const BATCH = 10;
const BATCHES = 150;
const BURST = 100;
const GOAL_MS = 3;

const h = await startHarness();
try {
  const p = await h.open({ viewport: { width: 760, height: 450 } });
  const a = depthUpdate({ ...bookOf(LEVELS, PER_LEVEL), best_bid: 100, best_ask: 100.01, spread: 0.01, update_count: 1, pressure: 1.1, pressure_z: 0.4, cumulative_delta: 12, upticks: 3, downticks: 1, total_volume: 1234567, vwap: 100.004 });
  // The second picture moves every price by a tick and changes every size.
  const moved = bookOf(LEVELS, PER_LEVEL);
  for (const side of [moved.bids, moved.asks]) {
    for (const l of side) {
      l.price = Math.round((l.price + 0.01) * 100) / 100;
      l.exchanges = l.exchanges.map(([name, size]) => [name, size + 1]);
    }
  }
  const b = depthUpdate({ ...moved, best_bid: 99.99, best_ask: 100.02, spread: 0.03, update_count: 2, pressure: 0.9, pressure_z: -1.4, cumulative_delta: -3, upticks: 1, downticks: 4, total_volume: 1234600, vwap: 100.003 });
  const results = await p.page.evaluate(
    ({ a, b, BATCH, BATCHES, BURST }) => {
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
      const payloads = [a, b];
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
      const out = {};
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
      out.burst = measure((i) => {
        for (let n = 0; n < BURST; n++) onTrade({ payload: trade(i + n) });
        frame();
        layout();
      });
      out.peer = measure((i) => {
        peer(payloads[i & 1].bids, payloads[i & 1].asks);
        layout();
      });
      return out;
    },
    { a, b, BATCH, BATCHES, BURST },
  );
  const fmt = (x) => x.toFixed(3).padStart(7);
  console.log(`page at 760 x 450; book: ${LEVELS} levels per side x ${PER_LEVEL} exchanges = ${results.rows} rows; median of ${BATCHES} batches of ${BATCH}`);
  console.log(`depth-update: script only                  ${fmt(results.depthScript)} ms`);
  console.log(`depth-update: script + style + layout      ${fmt(results.depth)} ms`);
  console.log(`peer: innerHTML string + style + layout    ${fmt(results.peer)} ms   ratio ${(results.depth / results.peer).toFixed(2)}`);
  console.log(`one trade-update: script + style + layout  ${fmt(results.trade)} ms`);
  console.log(`${BURST} trade-updates in one frame            ${fmt(results.burst)} ms`);
  console.log(`goal: depth-update under ${GOAL_MS} ms with style and layout -> ${results.depth < GOAL_MS ? 'met' : 'NOT met'}`);
  await p.close();
} finally {
  await h.close();
}
