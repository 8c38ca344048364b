// Render cost of the page in Chromium at 760 x 450 (`make bench` runs it); render_webkit.py runs
// the same measurement in the real web view. Each
// timed step is the event handlers, the animation frame that draws them and a forced style and
// layout pass, so the figure is script, style and layout together. The book is 50 levels per side
// with 3 exchanges each (150 rows); its peer, measured in the same page, is the same table
// written as one escaped HTML string through innerHTML.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHarness } from '../harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const measurement = fs.readFileSync(path.join(here, 'render-measure.js'), 'utf8');

const h = await startHarness();
try {
  const p = await h.open({ viewport: { width: 760, height: 450 } });
  await p.page.evaluate(measurement);
  const report = await p.page.evaluate(() => window.__renderReport(window.__measureRender(), 'Chromium'));
  console.log(report);
  await p.close();
} finally {
  await h.close();
}
