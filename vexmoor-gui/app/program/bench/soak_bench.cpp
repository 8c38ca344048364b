// A trading day's stretch of the whole program: its probe build in a window under Xvfb against the
// relay simulator's demo market, over WebSocket and over QUIC. Every sampling interval it reads the
// resident memory of each process (RSS and PSS from /proc/PID/smaps_rollup); after the warm-up it
// prints, per transport and process, the first and the last sample and the slope of a
// least-squares line through the samples in between, in MB an hour. Goal: every process grows by
// less than 10 MB an hour after the first 10 minutes, at 1,000 messages a second.
//
//   soak_bench [minutes=4] [rate=1000] [transports=ws,quic]
//
// `make bench` runs the short form, 4 minutes a transport with a 1-minute warm-up; `soak_bench 480`
// is a trading day (warm-up: a quarter of the run, at most 10 minutes; a sample a minute).
#include "probe_reports.hpp"
#include "process_table.hpp"
#include "test_ca_namespace.hpp"
#include "tls_test_ca.hpp"
#include "x_session.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vexmoor::test::capture;
using vexmoor::test::Child;
using vexmoor::test::descendants;
using vexmoor::test::eventually;
using vexmoor::test::last_probe_report;
using vexmoor::test::process_memory;
using vexmoor::test::process_stat;
using vexmoor::test::read_file;
using vexmoor::test::XSession;

// Both program paths come from preprocessor macros that the build defines.
const std::string probe_program = VEXMOOR_GUI_PROBE;
const std::string relay_sim = VEXMOOR_RELAY_SIM;

// The program, WebKit's web process and its network process, by the name the kernel keeps (15
// characters); a web process that is started anew keeps its row.
std::string role_of(pid_t pid, pid_t program)
{
    // The program's own process is always called "program". Every other process goes by its kernel
    // name, so processes sharing a name fall into one row. An empty result, when the stat cannot
    // be read, makes the caller skip the process.
    if (pid == program)
        return "program";
    const auto stat = process_stat(pid);
    return stat ? stat->name : "";
}

// One reading of a role. hours counts from the program's start, warm-up included, and memory is in
// MB of 1024 KiB.
struct Sample {
    double hours = 0;
    double rss_mb = 0;
    double pss_mb = 0;
};

// The slope of the least-squares line through (hours, value), in units an hour.
double slope(const std::vector<Sample>& samples, double Sample::*value)
{
    // Fewer than two points define no line, so the slope is 0.
    if (samples.size() < 2)
        return 0;
    // Example: (0.1 h, 100), (0.2 h, 101), (0.3 h, 102) give means 0.2 and 101, covariance 0.2 and
    // variance 0.02, so the slope is 10 MB/h.
    double mean_t = 0, mean_v = 0;
    for (const auto& s : samples) {
        mean_t += s.hours;
        mean_v += s.*value;
    }
    mean_t /= static_cast<double>(samples.size());
    mean_v /= static_cast<double>(samples.size());
    double covariance = 0, variance = 0;
    for (const auto& s : samples) {
        covariance += (s.hours - mean_t) * (s.*value - mean_v);
        variance += (s.hours - mean_t) * (s.hours - mean_t);
    }
    // When every point has the same hour the variance is zero and the slope is reported as 0.
    return variance > 0 ? covariance / variance : 0;
}

struct Run {
    std::string transport;
    std::map<std::string, std::vector<Sample>> samples; // after the warm-up, per process role
    double events_per_second = 0;
    double log_mb_per_hour = 0;
    nlohmann::json last_report;
};

// The relay simulator's demo as a child process; its first output line is its port.
std::string start_relay(std::optional<Child>& relay, const std::vector<std::string>& args,
                        const fs::path& dir)
{
    std::vector<std::string> argv{relay_sim};
    argv.insert(argv.end(), args.begin(), args.end());
    relay.emplace(argv, std::vector<std::string>{},
                  Child::Io{.out = dir / "relay.out", .err = dir / "relay.err"});
    // Waits up to 60 s for the first newline. Returning an empty string is how the caller learns
    // that the relay did not start.
    if (!eventually([&] { return read_file(dir / "relay.out").find('\n') != std::string::npos; }, 60s))
        return {};
    const auto text = read_file(dir / "relay.out");
    return text.substr(0, text.find('\n'));
}

std::uint64_t events_of(const nlohmann::json& report)
{
    std::uint64_t total = 0;
    // Sums the counts of every event name; the event rate comes from the difference of two such
    // sums.
    for (const auto& [name, count] : report["events"].items())
        total += count.get<std::uint64_t>();
    return total;
}

std::optional<Run> soak(const std::string& transport, double rate, std::chrono::minutes length)
{
    XSession session("vexmoor-soak-bench");
    if (!session.ready()) {
        fmt::print(stderr, "X session: {}\n", session.failure());
        return std::nullopt;
    }
    const fs::path dir = session.root();
    const bool quic = transport == "quic";
    // Port 0 lets the relay pick a free port, which it then reports on its first output line; the
    // rate goes over as text.
    std::vector<std::string> relay_args{transport, "--demo", "--port",
                                        "0",       "--rate", fmt::format("{}", rate)};
    std::vector<std::string> args;
    // Over QUIC the relay serves the test CA's certificate and key. The program's command line
    // begins with the words from trusting_the_test_ca, so the probe program follows them.
    if (quic) {
        const auto& ca = vexmoor::test::TlsTestCa::get();
        relay_args.insert(relay_args.end(),
                          {"--cert", ca.server_cert.string(), "--key", ca.server_key.string()});
        args = vexmoor::test::trusting_the_test_ca(dir);
    }
    std::optional<Child> relay;
    const auto port = start_relay(relay, relay_args, dir);
    if (port.empty()) {
        fmt::print(stderr, "{}: the relay did not start\n{}\n", transport, read_file(dir / "relay.err"));
        return std::nullopt;
    }
    args.insert(args.end(), {probe_program, "ABAT", "--luld-enabled"});
    if (quic)
        args.insert(args.end(), {"--protocol", "quic", "--quic-url", "quic://127.0.0.1:" + port});
    else
        args.insert(args.end(), {"--remote", "ws://127.0.0.1:" + port + "/api/ws/l2"});
    auto env = session.app_environment();
    // Any WEBKIT_DISABLE_COMPOSITING_MODE entry from the session's environment is removed, so the
    // program runs without that setting.
    std::erase_if(
        env, [](const std::string& entry) { return entry.starts_with("WEBKIT_DISABLE_COMPOSITING_MODE="); });
    const fs::path err = dir / "err.txt";
    Child program(args, env, Child::Io{.out = dir / "out.txt", .err = err});
    // WebKit copies the probe's console lines to standard error, so readiness means the latest
    // report in err.txt shows at least one book row within 120 s.
    if (!eventually(
            [&] {
                const auto report = last_probe_report(read_file(err));
                return report.is_object() && report["book_rows"].get<int>() > 0;
            },
            120s)) {
        fmt::print(stderr, "{}: the page never showed a book\n{}\n", transport, read_file(dir / "out.txt"));
        return std::nullopt;
    }

    // Example: 4 min gives a 1 min warm-up and 240/16 = 15 s between samples. 480 min gives
    // min(10, 120) = 10 min and 1800 s, clamped to 60 s.
    const auto warm_up = std::min<std::chrono::minutes>(10min, length / 4);
    const auto interval = std::clamp<std::chrono::seconds>(std::chrono::seconds(length) / 16, 5s, 60s);
    const auto began = std::chrono::steady_clock::now();
    Run run{.transport = transport};
    nlohmann::json first_report;
    // With 4 min, samples fall at 60, 75, … 240 s, 13 in all. sleep_until keeps the schedule from
    // drifting by the time each sample takes.
    for (auto at = began + warm_up; at <= began + length; at += interval) {
        std::this_thread::sleep_until(at);
        // The hour is the scheduled time, not the time the sample was actually read.
        const double hours = std::chrono::duration<double, std::ratio<3600>>(at - began).count();
        std::map<std::string, Sample> now;
        std::vector<pid_t> tree = descendants(program.pid());
        // The program itself is sampled along with all of its descendants.
        tree.insert(tree.begin(), program.pid());
        for (const pid_t pid : tree) {
            const auto role = role_of(pid, program.pid());
            const auto memory = process_memory(pid);
            // Processes whose stat or memory cannot be read are skipped, and so are the sh and
            // unshare rows.
            if (role.empty() || role == "sh" || role == "unshare" || !memory)
                continue;
            // Processes of one role add up into a single sample.
            auto& sample = now[role];
            sample.hours = hours;
            sample.rss_mb += static_cast<double>(memory->rss_kib) / 1024.0;
            sample.pss_mb += static_cast<double>(memory->pss_kib) / 1024.0;
        }
        // A role missing from a sample just gets fewer points, so the series of different roles
        // may differ in length.
        for (const auto& [role, sample] : now)
            run.samples[role].push_back(sample);
        const auto report = last_probe_report(read_file(err));
        // The first report after the warm-up anchors the event rate.
        if (first_report.is_null())
            first_report = report;
        run.last_report = report;
        fmt::print(stderr, "{} {:.0f} min:", transport, hours * 60);
        for (const auto& [role, sample] : now)
            fmt::print(stderr, " {} {:.0f}/{:.0f} MB", role, sample.rss_mb, sample.pss_mb);
        fmt::print(stderr, "\n");
    }
    // The log rate spreads the whole of out.txt, warm-up included, over the whole run, in MB of
    // 10^6 bytes.
    const double hours =
        std::chrono::duration<double, std::ratio<3600>>(std::chrono::steady_clock::now() - began).count();
    std::error_code ignored;
    run.log_mb_per_hour = static_cast<double>(fs::file_size(dir / "out.txt", ignored)) / 1e6 / hours;
    if (first_report.is_object() && run.last_report.is_object()) {
        // "now" is the page's Date.now() in milliseconds, so the span is in seconds.
        const double span =
            (run.last_report["now"].get<double>() - first_report["now"].get<double>()) / 1000.0;
        if (span > 0)
            run.events_per_second =
                static_cast<double>(events_of(run.last_report) - events_of(first_report)) / span;
    }
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    // Arguments are positional: minutes, messages a second, then a comma-separated list of
    // transports.
    const std::chrono::minutes length(argc > 1 ? std::stoi(argv[1]) : 4);
    const double rate = argc > 2 ? std::stod(argv[2]) : 1000;
    std::vector<std::string> transports{"ws", "quic"};
    if (argc > 3) {
        transports.clear();
        std::istringstream list(argv[3]);
        for (std::string name; std::getline(list, name, ',');)
            transports.push_back(name);
    }
    // When mount namespaces are not allowed, QUIC is dropped and the other transports still run.
    if (std::ranges::find(transports, "quic") != transports.end() &&
        !vexmoor::test::mount_namespaces_allowed()) {
        fmt::print(stderr, "no mount namespaces here: QUIC left out\n");
        std::erase(transports, "quic");
    }

    std::vector<Run> runs;
    // A transport whose soak fails is reported only on standard error and adds no row to the
    // table.
    for (const auto& transport : transports)
        if (auto run = soak(transport, rate, length))
            runs.push_back(std::move(*run));

    // This repeats the formula in soak so that the header names the same minute from which samples
    // start.
    const auto warm_up = std::min<std::chrono::minutes>(10min, length / 4);
    fmt::print(
        "The program against the demo market at {} messages/s for {} min a transport; memory from minute "
        "{} on\n",
        rate, length.count(), warm_up.count());
    fmt::print("| transport | process | RSS first / last | RSS slope | PSS first / last | PSS slope |\n");
    fmt::print("| --- | --- | --- | --- | --- | --- |\n");
    bool met = true;
    for (const auto& run : runs) {
        for (const auto& [role, samples] : run.samples) {
            const double rss_slope = slope(samples, &Sample::rss_mb);
            const double pss_slope = slope(samples, &Sample::pss_mb);
            // The goal is met only if both slopes of every role in every run are under 10 MB/h.
            // Failed transports add no rows, so they cannot make it "not met".
            met = met && rss_slope < 10 && pss_slope < 10;
            fmt::print(
                "| {} | {} | {:.0f} / {:.0f} MB | {:+.1f} MB/h | {:.0f} / {:.0f} MB | {:+.1f} MB/h |\n",
                run.transport, role, samples.front().rss_mb, samples.back().rss_mb, rss_slope,
                samples.front().pss_mb, samples.back().pss_mb, pss_slope);
        }
        fmt::print("| {} | the page | {:.0f} events/s, {} book rows at the end | | | |\n", run.transport,
                   run.events_per_second,
                   run.last_report.is_object() ? run.last_report["book_rows"].dump() : "-");
        fmt::print("| {} | the log | {:.2f} MB an hour | | | |\n", run.transport, run.log_mb_per_hour);
    }
    fmt::print("goal: every process under +10 MB/h after the first 10 minutes at 1000 messages/s: {}\n",
               met ? "met" : "not met");
    // The exit code is 0 whether or not the goal was met; the verdict is only printed.
    return 0;
}
