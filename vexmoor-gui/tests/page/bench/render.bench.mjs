// Render cost of one book picture in Chromium, run by hand (`cmake --build --preset debug --target
// page_bench`). 50 levels per side with 3 exchanges each (150 rows), against a peer measured in the
// same page: the same table written as one escaped HTML string through innerHTML.
import { bookOf, depthUpdate, startHarness } from '../harness.mjs';

const LEVELS = 50;
const PER_LEVEL = 3;
const BATCH = 10;
const BATCHES = 150;

const h = await startHarness();
try {
  const p = await h.open();
  const a = depthUpdate({ ...bookOf(LEVELS, PER_LEVEL), best_bid: 100, best_ask: 100.01, spread: 0.01, update_count: 1, pressure: 1.1, pressure_z: 0.4, cumulative_delta: 12, upticks: 3, downticks: 1, total_volume: 1234567, vwap: 100.004 });
  const b = depthUpdate({ ...bookOf(LEVELS, PER_LEVEL), best_bid: 99.99, best_ask: 100.02, spread: 0.03, update_count: 2, pressure: 0.9, pressure_z: -1.4, cumulative_delta: -3, upticks: 1, downticks: 4, total_volume: 1234600, vwap: 100.003 });
  const results = await p.page.evaluate(
    ({ a, b, BATCH, BATCHES, LEVELS }) => {
      const handler = window.__test.handlers('depth-update')[0];
            const body = document.getElementById('book-body');
      const payloads = [a, b];
      const texts = [JSON.stringify(a), JSON.stringify(b)];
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
      handler({ payload: a });
      const out = {};
      out.rows = body.rows.length;
      // A depth change redraws the kept levels: renderBook plus the debounce bookkeeping.
      out.handler = measure((i) => handler({ payload: payloads[i & 1] }));
      // renderBook alone: the handler's cost less that of the same handler on an empty book.
      const empty = payloads.map((x) => ({ ...x, bids: [], asks: [] }));
      out.renderBook = out.handler - measure((i) => handler({ payload: empty[i & 1] }));
      handler({ payload: a });
      out.handlerParsed = measure((i) => handler({ payload: JSON.parse(texts[i & 1]) }));
      out.handlerLayout = measure((i) => {
        handler({ payload: payloads[i & 1] });
        void document.body.offsetHeight;
      });
      out.peer = measure((i) => peer(payloads[i & 1].bids, payloads[i & 1].asks));
      out.peerLayout = measure((i) => {
        peer(payloads[i & 1].bids, payloads[i & 1].asks);
        void document.body.offsetHeight;
      });
      return out;
    },
    { a, b, BATCH, BATCHES, LEVELS },
  );
  const fmt = (x) => x.toFixed(3).padStart(7);
  console.log(`book: ${LEVELS} levels per side x ${PER_LEVEL} exchanges = ${results.rows} rows; median of ${BATCHES} batches of ${BATCH}`);
  console.log(`renderBook (handler less empty book) ${fmt(results.renderBook)} ms`);
  console.log(`depth-update handler                  ${fmt(results.handler)} ms`);
  console.log(`depth-update handler + JSON.parse     ${fmt(results.handlerParsed)} ms`);
  console.log(`depth-update handler + style/layout   ${fmt(results.handlerLayout)} ms`);
  console.log(`peer: innerHTML string                ${fmt(results.peer)} ms   ratio handler/peer ${(results.handler / results.peer).toFixed(2)}`);
  console.log(`peer: innerHTML + style/layout        ${fmt(results.peerLayout)} ms   ratio ${(results.handlerLayout / results.peerLayout).toFixed(2)}`);
  console.log(`goal: under 2 ms per update -> ${results.handler < 2 ? 'met' : 'NOT met'}`);
  await p.close();
} finally {
  await h.close();
}
