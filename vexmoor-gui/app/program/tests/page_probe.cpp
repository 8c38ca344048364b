// The program with a probe in its page: every quarter of a second, once the document has loaded,
// the probe writes what the page shows, with the time and the number of events of each name the
// page has received, as one console line,
//   PROBE {"now":1797371852844,"events":{"depth-update":3,...},"book_rows":3,"trade_rows":1,...}
// which WebKit copies to standard error. Everything else is the program itself.
#include "run.hpp"

namespace {

constexpr const char* probe = R"js((() => {
  const events = {};
  const bridge = window.__VEXMOOR__;
  for (const name of ["depth-update", "trade-update", "luld-update", "company-info", "depth-status",
                      "connection-status", "luld-connection-status", "relay-link"]) {
    events[name] = 0;
    if (bridge) bridge.listen(name, () => { events[name] += 1; });
  }
  const text = (id) => document.getElementById(id).textContent;
  const report = () => {
    const firstTrade = document.querySelector("#tas-body tr");
    console.log("PROBE " + JSON.stringify({
      now: Date.now(),
      events,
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
    }));
  };
  document.addEventListener("DOMContentLoaded", () => setInterval(report, 250));
})();
)js";

} // namespace

int main(int argc, char** argv)
{
    return vexmoor::gui::run(argc, argv, [](vexmoor::shell::gtk::Builder& builder) {
        builder.user_script(probe).write_console_messages(true);
    });
}
