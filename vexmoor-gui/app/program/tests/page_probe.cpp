// The program with a probe in its page: every quarter of a second, once the document has loaded,
// the probe writes what the page shows, with the time and the number of events of each name the
// page has received, as one console line,
//   PROBE {"now":1797371852844,"events":{"depth-update":3,...},"book_rows":3,"trade_rows":1,...}
// which WebKit copies to standard error. With VEXMOOR_PROBE_CELLS set, it counts too how many
// deliveries changed the page and how many elements' texts they changed (`deliveries`,
// `cells_changed`), for the benchmark's floor; the observer that counts them costs the web process
// gigabytes over an hour, so a soak goes without it. With VEXMOOR_PROBE_TEXT_RUNS set, each report also holds
// every text run on screen, "runs": [[text, left, top, right, bottom], ...], the part of each line of a text
// node that its element shows. Everything else is the program itself.
#include "run.hpp"

#include <cstdlib>
#include <string>

namespace {

constexpr const char* text_runs = R"js(
  const textRuns = () => {
    const runs = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
      const el = node.parentElement;
      if (node.data.trim() === "" || el === null || el.tagName === "SCRIPT") continue;
      if (getComputedStyle(el).visibility !== "visible") continue;
      // What lies outside the element, or outside the pane it scrolls in, is not drawn.
      const box = el.getBoundingClientRect();
      const pane = el.closest("#book-container, #tas-scroll");
      const clip = pane ? pane.getBoundingClientRect() : { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const r of range.getClientRects()) {
        const left = Math.max(r.left, box.left, clip.left, 0);
        const right = Math.min(r.right, box.right, clip.right, innerWidth);
        const top = Math.max(r.top, box.top, clip.top, 0);
        const bottom = Math.min(r.bottom, box.bottom, clip.bottom, innerHeight);
        if (right - left >= 2 && bottom - top >= 2) runs.push([node.data.trim(), left, top, right, bottom]);
      }
    }
    return runs;
  };
)js";

constexpr const char* probe = R"js((() => {
  const events = {};
  const bridge = window.__VEXMOOR__;
  for (const name of ["depth-update", "trade-update", "luld-update", "company-info", "depth-status",
                      "connection-status", "luld-connection-status", "relay-link"]) {
    events[name] = 0;
    if (bridge) bridge.listen(name, () => { events[name] += 1; });
  }
  let deliveries = 0;
  let cellsChanged = 0;
  // One delivery's changes reach the observer together: a new row counts its cells.
  const watch = new MutationObserver((records) => {
    const changed = new Set();
    for (const record of records) {
      if (record.type === "characterData") {
        if (record.target.parentElement) changed.add(record.target.parentElement);
        continue;
      }
      for (const node of record.addedNodes) {
        if (node.nodeType !== Node.ELEMENT_NODE) changed.add(record.target);
        else {
          const cells = node.querySelectorAll("td, th");
          if (cells.length === 0) changed.add(node);
          for (const cell of cells) changed.add(cell);
        }
      }
    }
    if (changed.size === 0) return;
    deliveries += 1;
    cellsChanged += changed.size;
  });
  const text = (id) => document.getElementById(id).textContent;
  const report = () => {
    const firstTrade = document.querySelector("#tas-body tr");
    console.log("PROBE " + JSON.stringify({
      now: Date.now(),
      events,
      deliveries,
      cells_changed: cellsChanged,
      book_rows: document.querySelectorAll("#book-body tr").length,
      trade_rows: document.querySelectorAll("#tas-body tr").length,
      first_trade: firstTrade ? Array.from(firstTrade.cells, (cell) => cell.textContent) : [],
      notice: text("depth-status-bar"),
      notice_shown: !document.getElementById("depth-status-bar").classList.contains("hidden"),
      luld_dot: document.getElementById("luld-dot").className,
      luld_up: text("luld-up"),
      updates: text("update-count"),
      status: text("status-text"),
      status_dot: document.getElementById("status-dot").className,
      stale: document.body.classList.contains("stale"),
      hint: document.getElementById("book-container").getAttribute("data-hint"),
      focus: document.activeElement ? document.activeElement.id : "",
      carets: getSelection().rangeCount,
      symbol: document.getElementById("symbol-input").value,
      runs: typeof textRuns === "function" ? textRuns() : undefined,
    }));
  };
  document.addEventListener("DOMContentLoaded", () => {
    if (countCells) watch.observe(document.body, {subtree: true, childList: true, characterData: true});
    setInterval(report, 250);
  });
})();
)js";

} // namespace

int main(int argc, char** argv)
{
    return vexmoor::gui::run(argc, argv, [](vexmoor::shell::gtk::Builder& builder) {
        const bool with_runs = std::getenv("VEXMOOR_PROBE_TEXT_RUNS") != nullptr;
        const bool with_cells = std::getenv("VEXMOOR_PROBE_CELLS") != nullptr;
        std::string script = std::string("{const countCells = ") + (with_cells ? "true" : "false") + ";";
        if (with_runs)
            script += text_runs;
        builder.user_script(script + probe + "}").write_console_messages(true);
    });
}
