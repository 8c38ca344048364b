// The whole program at market rates: the real program (its probe build, which differs only by a
// script in the page that reports what the page shows) in a window under Xvfb, against the relay
// simulator's demo market on loopback. For each rate it prints, over a 10 s window after a
// warm-up: the CPU of the program and of its WebKit processes in percent of one core, the
// resident memory of all of them, the events the page received, and how far the page is behind
// the relay: how long the oldest trade the relay has sent but the page has not received yet has
// been waiting (0 when it has the newest; the page draws what it received at its next frame);
// the window's repaints, the pixels they painted and the scripts handed to the page (a preloaded
// counter, paint_counter.cpp). After each run it measures the floor: a bare web view of the same
// size and settings (bare_page.cpp) changing as many cells as often as the program's page did, and
// prints the program's total CPU as a ratio to it.
//
//   program_bench [seconds=10] [rates=idle,20,1000,20000] [label=program ...]
// Several programs (a build before and after a change) are measured in turn for each rate, so
// that they meet the same load.
#include "paint_counts.hpp"
#include "probe_reports.hpp"
#include "process_table.hpp"
#include "ws_server.hpp"
#include "x_session.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vexmoor::test::Child;
using vexmoor::test::descendants;
using vexmoor::test::eventually;
using vexmoor::test::last_probe_report;
using vexmoor::test::probe_reports;
using vexmoor::test::process_memory;
using vexmoor::test::process_stat;
using vexmoor::test::read_file;
using vexmoor::test::XSession;

const std::string probe_program = VEXMOOR_GUI_PROBE;
const std::string paint_counter = VEXMOOR_PAINT_COUNTER;
const std::string bare_page = VEXMOOR_BARE_PAGE;

// One process as /proc tells it.
struct ProcessFigures {
    std::string name;
    std::uint64_t cpu_ticks = 0; // user + system
    std::uint64_t rss_kib = 0;
    std::uint64_t pss_kib = 0;
};

std::optional<ProcessFigures> read_process(int pid)
{
    const auto stat = process_stat(pid);
    if (!stat)
        return std::nullopt;
    const auto memory = process_memory(pid).value_or(vexmoor::test::ProcessMemory{});
    return ProcessFigures{.name = stat->name,
                          .cpu_ticks = stat->cpu_ticks,
                          .rss_kib = memory.rss_kib,
                          .pss_kib = memory.pss_kib};
}

// The program and every process below it (WebKit's web and network processes).
std::map<int, ProcessFigures> process_tree(int root)
{
    std::map<int, ProcessFigures> tree;
    if (auto figures = read_process(root))
        tree.emplace(root, std::move(*figures));
    for (const pid_t pid : descendants(root))
        if (auto figures = read_process(pid))
            tree.emplace(pid, std::move(*figures));
    return tree;
}

bool is_web_process(const ProcessFigures& process)
{
    return process.name.starts_with("WebKitWebProc"); // the kernel keeps 15 characters of the name
}

std::uint64_t events_of(const nlohmann::json& report)
{
    std::uint64_t total = 0;
    for (const auto& [name, count] : report["events"].items())
        total += count.get<std::uint64_t>();
    return total;
}

// When the relay sent each trade, in the order sent. The one connection delivers trades in that
// order, so the page's n-th trade event is the relay's n-th trade.
class TradeLog {
public:
    void sent(const vexmoor::L2Envelope& envelope)
    {
        if (std::holds_alternative<vexmoor::TradeMessage>(envelope.message)) {
            const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            std::lock_guard lock(mutex_);
            sent_ms_.push_back(now);
        }
    }

    // How long the oldest trade that the page had not received by `now_ms` had been waiting,
    // when the page had received `received` trades: 0 when it had them all.
    std::int64_t behind(std::uint64_t received, std::int64_t now_ms) const
    {
        std::lock_guard lock(mutex_);
        if (received >= sent_ms_.size() || sent_ms_[received] > now_ms)
            return 0;
        return now_ms - sent_ms_[received];
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::int64_t> sent_ms_;
};

struct Figures {
    std::string rate;
    std::string program;
    double program_cpu = 0;
    double web_cpu = 0;
    double total_cpu = 0;
    double rss_mb = 0;
    double pss_mb = 0;
    double events_per_second = 0;
    double lag_median_ms = 0;
    double lag_max_ms = 0;
    std::size_t lag_samples = 0;
    double repaints_per_second = 0;
    double megapixels_per_second = 0;
    double scripts_per_second = 0;
    double deliveries_per_second = 0; // that changed the page
    double cells_per_second = 0;
    double floor_cpu = 0;
};

std::vector<std::string> bench_environment(const XSession& session)
{
    std::vector<std::string> env;
    for (const auto& entry : session.app_environment())
        if (!entry.starts_with("WEBKIT_DISABLE_COMPOSITING_MODE=") && !entry.starts_with("ASAN_OPTIONS="))
            env.push_back(entry);
    // The floor is measured against the cells the program's page changed, which the probe counts
    // only when asked.
    env.push_back("VEXMOOR_PROBE_CELLS=1");
    // A user's program writes its log lines; here they would only fill the disk.
    return env;
}

// CPU, memory and paint counts of a process tree over a window.
struct Sample {
    double program_cpu = 0;
    double web_cpu = 0;
    double total_cpu = 0;
    double rss_mb = 0;
    double pss_mb = 0;
    double repaints_per_second = 0;
    double megapixels_per_second = 0;
    double scripts_per_second = 0;
};

Sample sample(int root, const fs::path& counts, std::chrono::seconds window)
{
    const auto ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
    const auto before = process_tree(root);
    const auto counted_before = vexmoor::bench::read_paint_counts(counts);
    const auto began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const auto after = process_tree(root);
    const auto counted_after = vexmoor::bench::read_paint_counts(counts);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    Sample figures;
    for (const auto& [pid, now] : after) {
        const auto then = before.find(pid);
        const double ticks =
            static_cast<double>(now.cpu_ticks - (then != before.end() ? then->second.cpu_ticks : 0));
        const double percent = 100.0 * ticks / ticks_per_second / seconds;
        (pid == root           ? figures.program_cpu
         : is_web_process(now) ? figures.web_cpu
                               : figures.total_cpu) += percent;
        figures.rss_mb += static_cast<double>(now.rss_kib) / 1024.0;
        figures.pss_mb += static_cast<double>(now.pss_kib) / 1024.0;
    }
    figures.total_cpu += figures.program_cpu + figures.web_cpu;
    figures.repaints_per_second = static_cast<double>(counted_after.frames - counted_before.frames) / seconds;
    figures.megapixels_per_second =
        static_cast<double>(counted_after.pixels - counted_before.pixels) / 1e6 / seconds;
    figures.scripts_per_second =
        static_cast<double>(counted_after.scripts - counted_before.scripts) / seconds;
    return figures;
}

std::vector<std::string> counted_environment(const XSession& session, const fs::path& counts)
{
    vexmoor::bench::reset_paint_counts(counts);
    std::vector<std::string> env = bench_environment(session);
    env.push_back("LD_PRELOAD=" + paint_counter);
    env.push_back("VEXMOOR_PAINT_COUNTS=" + counts.string());
    return env;
}

Figures measure(const std::string& program_path, const std::string& rate, std::chrono::seconds window)
{
    XSession session("vexmoor-program-bench");
    if (!session.ready()) {
        fmt::print(stderr, "X session: {}\n", session.failure());
        std::exit(1);
    }
    TradeLog trades;
    std::unique_ptr<relay_sim::WsServer> relay;
    std::vector<std::string> args{program_path};
    const bool idle = rate == "idle";
    if (!idle) {
        relay_sim::WsServer::Options options;
        options.on_demo_send = [&trades](const vexmoor::L2Envelope& envelope) { trades.sent(envelope); };
        auto started =
            relay_sim::WsServer::start(std::move(options), relay_sim::DemoOptions{std::stod(rate), 1});
        if (!started) {
            fmt::print(stderr, "relay: {}\n", started.error());
            std::exit(1);
        }
        relay = std::move(*started);
        args.insert(args.end(), {"ABAT", "--luld-enabled", "--remote",
                                 fmt::format("ws://127.0.0.1:{}/api/ws/l2", relay->port())});
    }
    const fs::path out = session.root() / "out.txt";
    const fs::path err = session.root() / "err.txt";
    const fs::path counts = session.root() / "paint-counts";
    Child program(args, counted_environment(session, counts), Child::Io{.out = out, .err = err});

    const bool started = eventually(
        [&] {
            const auto report = last_probe_report(read_file(err));
            return report.is_object() && (idle || report["book_rows"].get<int>() > 0);
        },
        120s);
    if (!started) {
        fmt::print(stderr, "{}: the page never showed a book\n{}\n", rate, read_file(err));
        std::exit(1);
    }
    std::this_thread::sleep_for(idle ? 20s : 5s);

    const std::size_t reports_before = probe_reports(read_file(err)).size();
    const Sample measured_sample = sample(program.pid(), counts, window);
    const auto console = probe_reports(read_file(err));

    Figures figures{.rate = rate,
                    .program_cpu = measured_sample.program_cpu,
                    .web_cpu = measured_sample.web_cpu,
                    .total_cpu = measured_sample.total_cpu,
                    .rss_mb = measured_sample.rss_mb,
                    .pss_mb = measured_sample.pss_mb,
                    .repaints_per_second = measured_sample.repaints_per_second,
                    .megapixels_per_second = measured_sample.megapixels_per_second,
                    .scripts_per_second = measured_sample.scripts_per_second};

    std::vector<double> lags;
    const std::vector<nlohmann::json> measured(
        console.begin() + static_cast<long>(std::min(reports_before, console.size())), console.end());
    if (measured.size() >= 2) {
        const auto& first = measured.front();
        const auto& last = measured.back();
        const double span = (last["now"].get<double>() - first["now"].get<double>()) / 1000.0;
        if (span > 0) {
            figures.events_per_second = static_cast<double>(events_of(last) - events_of(first)) / span;
            const auto change = [&](const char* key) {
                return (last[key].get<double>() - first[key].get<double>()) / span;
            };
            figures.deliveries_per_second = change("deliveries");
            figures.cells_per_second = change("cells_changed");
        }
    }
    for (const auto& report : measured) {
        if (idle)
            continue;
        const auto received = report["events"]["trade-update"].get<std::uint64_t>();
        lags.push_back(static_cast<double>(trades.behind(received, report["now"].get<std::int64_t>())));
    }
    if (!lags.empty()) {
        std::ranges::sort(lags);
        figures.lag_median_ms = lags[lags.size() / 2];
        figures.lag_max_ms = lags.back();
        figures.lag_samples = lags.size();
    }
    return figures;
}

// The bare web view changing `cells_per_second` cells in `deliveries_per_second` deliveries.
Sample measure_floor(double deliveries_per_second, double cells_per_second, std::chrono::seconds window)
{
    XSession session("vexmoor-program-bench-floor");
    if (!session.ready()) {
        fmt::print(stderr, "X session: {}\n", session.failure());
        std::exit(1);
    }
    const bool changing = deliveries_per_second > 0.5 && cells_per_second > 0;
    const long interval = changing ? std::lround(1000.0 / deliveries_per_second) : 0;
    const long cells = changing ? std::max(1L, std::lround(cells_per_second / deliveries_per_second)) : 0;
    const fs::path counts = session.root() / "paint-counts";
    Child bare({bare_page, std::to_string(cells), std::to_string(interval)},
               counted_environment(session, counts),
               Child::Io{.out = session.root() / "out.txt", .err = session.root() / "err.txt"});
    // The same warm-up as the program's once its page shows.
    if (!eventually([&] { return vexmoor::bench::read_paint_counts(counts).frames > 0; }, 120s)) {
        fmt::print(stderr, "the bare web view never drew\n{}\n", read_file(session.root() / "err.txt"));
        std::exit(1);
    }
    std::this_thread::sleep_for(5s);
    return sample(bare.pid(), counts, window);
}

} // namespace

int main(int argc, char** argv)
{
    const auto window = std::chrono::seconds(argc > 1 ? std::stoi(argv[1]) : 10);
    std::vector<std::string> rates{"idle", "20", "1000", "20000"};
    if (argc > 2) {
        rates.clear();
        std::istringstream list(argv[2]);
        for (std::string rate; std::getline(list, rate, ',');)
            rates.push_back(rate);
    }
    std::vector<std::pair<std::string, std::string>> programs;
    for (int i = 3; i < argc; ++i) {
        const std::string given = argv[i];
        const auto equals = given.find('=');
        if (equals == std::string::npos)
            programs.emplace_back(given, given);
        else
            programs.emplace_back(given.substr(0, equals), given.substr(equals + 1));
    }
    if (programs.empty())
        programs.emplace_back("program", probe_program);

    std::vector<Figures> table;
    for (const auto& rate : rates)
        for (const auto& [label, path] : programs) {
            table.push_back(measure(path, rate, window));
            auto& f = table.back();
            f.program = label;
            if (rate != "idle")
                f.floor_cpu = measure_floor(f.deliveries_per_second, f.cells_per_second, window).total_cpu;
            fmt::print(stderr, "{} {}: total {:.1f} % of a core, floor {:.1f} %\n", f.program, f.rate,
                       f.total_cpu, f.floor_cpu);
        }

    fmt::print("The program against the demo market, CPU over {} s in percent of one core\n", window.count());
    fmt::print(
        "| demo rate (messages/s) | program | CPU: program / WebKit web process / total | floor: bare web "
        "view | total / floor | resident, all processes (RSS / PSS) | events to the page /s | page behind "
        "the relay (median / max) | repaints /s | Mpx painted /s | scripts /s | cells changed /s |\n");
    fmt::print("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n");
    for (const auto& f : table)
        fmt::print("| {} | {} | {:.1f} % / {:.1f} % / {:.1f} % | {} | {} | {:.0f} MB / {:.0f} MB | {:.0f} | "
                   "{} | {:.1f} "
                   "| {:.1f} | {:.1f} | {:.0f} |\n",
                   f.rate, f.program, f.program_cpu, f.web_cpu, f.total_cpu,
                   f.floor_cpu > 0 ? fmt::format("{:.1f} %", f.floor_cpu) : "-",
                   f.floor_cpu > 0 ? fmt::format("{:.2f}", f.total_cpu / f.floor_cpu) : "-", f.rss_mb,
                   f.pss_mb, f.events_per_second,
                   f.lag_samples ? fmt::format("{:.0f} ms / {:.0f} ms", f.lag_median_ms, f.lag_max_ms) : "-",
                   f.repaints_per_second, f.megapixels_per_second, f.scripts_per_second, f.cells_per_second);
    double load[3] = {};
    if (getloadavg(load, 3) == 3)
        fmt::print("machine load at the end (1 / 5 / 15 min): {:.1f} / {:.1f} / {:.1f}\n", load[0], load[1],
                   load[2]);
    fmt::print(
        "goals: at most 1.1 times the floor at 20/s and 1000/s, under 0.2 % idle, under 70 % at 20000/s; "
        "never more than 250 ms behind\n");
    return 0;
}
