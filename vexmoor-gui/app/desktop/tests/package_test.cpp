// The Debian package of this build tree as a user gets it: made by cpack and unpacked into a
// throw-away root (the package.make fixture), checked by lintian, its desktop files by the
// freedesktop validators, made again to the same bytes, and the unpacked program started the way
// its menu entry starts it, under Xvfb. Every process started here is stopped here, by PID.
#include "x_session.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vexmoor::test::capture;
using vexmoor::test::Child;
using vexmoor::test::eventually;
using vexmoor::test::read_file;
using vexmoor::test::window_titled;
using vexmoor::test::XSession;

namespace {

const fs::path package_dir = VEXMOOR_PACKAGE_DIR;
const fs::path deb = package_dir / "vexmoor-gui_0.1.0_amd64.deb";
const fs::path root = package_dir / "root";

const std::string id = "com.brenvolt.vexmoor";
const std::string entry_path = "usr/share/applications/" + id + ".desktop";
const std::string metainfo_path = "usr/share/metainfo/" + id + ".metainfo.xml";
// Packing and checking the debug build's program (cpack, lintian) take a loaded machine well over
// a minute.
constexpr std::chrono::seconds slow_tool_patience = 3 * vexmoor::test::e2e_deadline;

const std::string manual_path = "usr/share/man/man1/vexmoor-gui.1.gz";
const std::string docs_path = "usr/share/doc/vexmoor-gui/";
const std::vector<int> icon_sizes{16, 32, 48, 128, 256};
const std::string scalable_icon_path = "usr/share/icons/hicolor/scalable/apps/" + id + ".svg";

std::string icon_path(int size)
{
    const auto folder = std::to_string(size) + "x" + std::to_string(size);
    return "usr/share/icons/hicolor/" + folder + "/apps/" + id + ".png";
}

std::uint32_t big_endian(const std::string& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

// The keys of a desktop entry's one group.
std::map<std::string, std::string> desktop_keys(const std::string& text)
{
    std::map<std::string, std::string> keys;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos && !line.starts_with('#'))
            keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return keys;
}

// Runs of more than one space become one, so that text compares across layouts.
std::string squeezed(const std::string& text)
{
    std::string out;
    for (char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\t';
        if (!space)
            out += c;
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    }
    return out;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

struct Ran {
    std::optional<int> code;
    std::string output; // both streams
};

// Each case has a folder of its own for what the tools print.
class Package : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(deb)) << deb;
        std::string pattern = (fs::temp_directory_path() / "vexmoor-package-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }

    void TearDown() override
    {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    // A tool by absolute path, bounded in time only against a hang.
    [[nodiscard]] Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                          std::chrono::seconds patience = vexmoor::test::e2e_deadline) const
    {
        Child child(argv, env, Child::Io{.out = dir_ / "out", .err = dir_ / "err"});
        const auto code = child.wait_exit(patience);
        return {code, read_file(dir_ / "out") + read_file(dir_ / "err")};
    }

    [[nodiscard]] std::string field(const std::string& name) const
    {
        auto value = run({"/usr/bin/dpkg-deb", "--field", deb.string(), name}).output;
        while (!value.empty() && value.back() == '\n')
            value.pop_back();
        return value;
    }

    fs::path dir_;
};

} // namespace

TEST_F(Package, HoldsTheProgramItsDesktopFilesItsIconsItsManualAndItsDocs)
{
    std::set<std::string> expected{"usr/bin/vexmoor-gui",
                                   entry_path,
                                   metainfo_path,
                                   manual_path,
                                   scalable_icon_path,
                                   docs_path + "copyright",
                                   docs_path + "changelog.gz"};
    for (int size : icon_sizes)
        expected.insert(icon_path(size));
    std::set<std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(root))
        if (!item.is_directory())
            files.insert(fs::relative(item.path(), root).string());
    EXPECT_EQ(files, expected);

    const auto program = fs::status(root / "usr/bin/vexmoor-gui").permissions();
    EXPECT_NE(program & fs::perms::others_exec, fs::perms::none);
    for (int size : icon_sizes) {
        const auto png = read_file(root / icon_path(size));
        ASSERT_GT(png.size(), 24u) << size;
        EXPECT_EQ(png.substr(1, 3), "PNG") << size;
        EXPECT_EQ(big_endian(png, 16), static_cast<std::uint32_t>(size));
        EXPECT_EQ(big_endian(png, 20), static_cast<std::uint32_t>(size));
    }

    // The scalable icon is the same drawing: drawn at 256 px it differs from the PNG only where
    // edges are smoothed.
    const auto drawn = dir_ / "scalable.png";
    const auto rendered = run({"/usr/bin/rsvg-convert", "--width=256", "--height=256",
                               "--output=" + drawn.string(), (root / scalable_icon_path).string()});
    ASSERT_EQ(rendered.code, 0) << rendered.output;
    const auto compared = run(
        {"/usr/bin/compare", "-metric", "RMSE", (root / icon_path(256)).string(), drawn.string(), "null:"});
    const auto open = compared.output.find('(');
    ASSERT_NE(open, std::string::npos) << compared.output;
    EXPECT_LT(std::stod(compared.output.substr(open + 1)), 0.05) << compared.output;
}

TEST_F(Package, LintianFindsNoError)
{
    const auto lintian = run({"/usr/bin/lintian", "--fail-on=error", deb.string()}, {}, slow_tool_patience);
    EXPECT_EQ(lintian.code, 0) << lintian.output;
}

TEST_F(Package, ChangelogReadsAsDebiansAtThePackagesVersion)
{
    const auto parsed = run({"/bin/sh", "-c",
                             "zcat '" + (root / docs_path / "changelog.gz").string() +
                                 "' | /usr/bin/dpkg-parsechangelog --file - --show-field Version"});
    EXPECT_EQ(parsed.code, 0) << parsed.output;
    EXPECT_EQ(parsed.output, field("Version") + "\n");
}

TEST_F(Package, ManualPageSaysWhatTheProgramsHelpSays)
{
    const auto help = run({(root / "usr/bin/vexmoor-gui").string(), "--help"});
    ASSERT_EQ(help.code, 0) << help.output;
    // Wide enough that no line is broken, in the help's own encoding.
    const auto manual = run({"/usr/bin/man", "--warnings", "--local-file", "--no-hyphenation",
                             "--no-justification", (root / manual_path).string()},
                            {"LC_ALL=C.UTF-8", "MANWIDTH=1000"});
    ASSERT_EQ(manual.code, 0) << manual.output;
    const auto page = squeezed(manual.output);
    // Every line of the help, or each of its columns, is in the page: the options, their texts
    // with their defaults, and the symbol's with its dash.
    for (const auto& line : lines_of(help.output)) {
        std::string rest = line.starts_with("Usage: ") ? line.substr(7) : line;
        while (!rest.empty()) {
            const auto start = rest.find_first_not_of(' ');
            if (start == std::string::npos)
                break;
            const auto gap = rest.find("  ", start);
            const auto column =
                rest.substr(start, gap == std::string::npos ? std::string::npos : gap - start);
            if (!column.ends_with(':')) { // the help's headings are the page's own
                EXPECT_NE(page.find(squeezed(column)), std::string::npos) << column << "\n" << manual.output;
            }
            rest = gap == std::string::npos ? "" : rest.substr(gap);
        }
    }
    EXPECT_NE(help.output.find("--quic-url"), std::string::npos) << help.output;
}

TEST_F(Package, ProgramIsHardened)
{
    if (!VEXMOOR_HARDENED)
        GTEST_SKIP() << "only the release build is hardened";
    // Debian 12's C start files are built without control-flow protection, so no program linked
    // with them is marked for it, though our own code carries the instructions.
    const auto check =
        run({"/usr/bin/hardening-check", "--nocfprotection", (root / "usr/bin/vexmoor-gui").string()});
    EXPECT_EQ(check.code, 0) << check.output;
}

TEST_F(Package, MadeAgainIsTheSameBytesWithEveryDateTheCommits)
{
    // What changes between two builds of one commit: the files' own dates.
    const auto program = fs::path(VEXMOOR_PROGRAM);
    fs::last_write_time(program, fs::file_time_type::clock::now());
    const auto again = dir_ / "again";
    const auto made =
        run({VEXMOOR_CPACK, "--config", VEXMOOR_CPACK_CONFIG, "-B", again.string()}, {}, slow_tool_patience);
    ASSERT_EQ(made.code, 0) << made.output;
    // Compared as a whole: printing a package's bytes would swamp the report.
    const auto first = read_file(deb);
    const auto second = read_file(again / deb.filename());
    const auto differs = std::mismatch(first.begin(), first.end(), second.begin(), second.end());
    EXPECT_TRUE(first == second) << deb.filename() << ": " << first.size() << " and " << second.size()
                                 << " bytes, first different at byte " << (differs.first - first.begin());

    // The date cpack gave: the caller's SOURCE_DATE_EPOCH, else the commit's, else the release's.
    std::string epoch = VEXMOOR_RELEASE_EPOCH;
    if (const char* given = std::getenv("SOURCE_DATE_EPOCH"))
        epoch = given;
    else if (const auto commit = run({"/usr/bin/git", "-C", VEXMOOR_SOURCE_DIR, "log", "-1", "--format=%ct"});
             commit.code == 0)
        epoch = commit.output;
    const std::time_t seconds = std::stoll(epoch);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
    for (const auto* part : {"--ctrl-tarfile", "--fsys-tarfile"}) {
        const auto listing = run({"/bin/sh", "-c",
                                  std::string("/usr/bin/dpkg-deb ") + part + " '" + deb.string() +
                                      "' | /bin/tar --list --verbose --full-time"},
                                 {"TZ=UTC"});
        ASSERT_EQ(listing.code, 0) << listing.output;
        for (const auto& line : lines_of(listing.output))
            EXPECT_NE(line.find(std::string(" ") + stamp + " "), std::string::npos) << part << ": " << line;
    }
}

TEST_F(Package, DesktopEntryAndMetainfoPassTheValidators)
{
    const std::map<std::string, std::string> wanted{
        {"Type", "Application"},
        {"Name", "Kestrune"},
        {"GenericName", "Market Depth Viewer"},
        {"Comment", "Level II market depth viewer"},
        {"Keywords", "market depth;order book;Level II;stock;quotes;trades;time and sales;"},
        {"Exec", "vexmoor-gui"},
        {"Icon", id},
        {"Terminal", "false"},
        {"StartupNotify", "true"},
        {"Categories", "Finance;Office;"},
        {"StartupWMClass", id},
    };
    EXPECT_EQ(desktop_keys(read_file(root / entry_path)), wanted);
    const auto desktop = run({"/usr/bin/desktop-file-validate", (root / entry_path).string()});
    EXPECT_EQ(desktop.code, 0) << desktop.output;
    EXPECT_EQ(desktop.output, ""); // not even a hint

    const auto metainfo = read_file(root / metainfo_path);
    for (const auto* part : {"<component type=\"desktop-application\">", "<id>com.brenvolt.vexmoor</id>",
                             "<name>Kestrune</name>", "<summary>Level II market depth viewer</summary>",
                             "<developer_name>brenvolt</developer_name>",
                             "<launchable type=\"desktop-id\">com.brenvolt.vexmoor.desktop</launchable>",
                             "<release version=\"0.1.0\""})
        EXPECT_NE(metainfo.find(part), std::string::npos) << part << "\n" << metainfo;
    const auto appstream =
        run({"/usr/bin/appstreamcli", "validate", "--no-net", (root / metainfo_path).string()});
    EXPECT_EQ(appstream.code, 0) << appstream.output;
}

TEST_F(Package, DependsOnInstalledDebianPackagesForWhatTheProgramUses)
{
    EXPECT_EQ(field("Package"), "vexmoor-gui");
    EXPECT_EQ(field("Version"), "0.1.0");
    EXPECT_EQ(field("Architecture"), "amd64");

    const auto depends = field("Depends");
    std::set<std::string> names;
    std::istringstream items(depends);
    for (std::string item; std::getline(items, item, ',');) {
        // "name (>= version)", perhaps with alternatives: the first name is enough here.
        const auto start = item.find_first_not_of(' ');
        names.insert(item.substr(start, item.find_first_of(" |", start) - start));
    }
    for (const auto* needed : {"libc6", "libstdc++6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libsecret-1-0",
                               "libssl3", "libgnutls30", "libicu72", "ca-certificates", "fonts-liberation2"})
        EXPECT_TRUE(names.contains(needed)) << needed << " missing from: " << depends;

    // Each is a real Debian package, or one that a package provides: the machine the program was
    // built on has it installed.
    std::set<std::string> installed;
    std::istringstream lines(
        run({"/usr/bin/dpkg-query", "-W", "-f=${db:Status-Status} ${Package},${Provides}\n"}).output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("installed "))
            continue;
        std::istringstream provided(line.substr(line.find(' ') + 1));
        for (std::string name; std::getline(provided, name, ',');) {
            const auto start = name.find_first_not_of(' ');
            if (start != std::string::npos)
                installed.insert(name.substr(start, name.find(' ', start) - start));
        }
    }
    for (const auto& name : names)
        EXPECT_TRUE(installed.contains(name)) << name;
}

TEST_F(Package, TheEntrysProgramOpensAWindowOfTheEntrysClassAndTakesUpItsStartupId)
{
    const auto entry = desktop_keys(read_file(root / entry_path));
    XSession session("vexmoor-package");
    ASSERT_TRUE(session.ready()) << session.failure();
    const auto out = session.root() / "out.txt";
    const auto err = session.root() / "err.txt";
    // What a launcher that honours StartupNotify gives the program.
    const std::string startup_id = "vexmoor-package-test_TIME0";
    auto environment = session.app_environment();
    environment.push_back("DESKTOP_STARTUP_ID=" + startup_id);
    Child program({(root / "usr/bin" / entry.at("Exec")).string()}, environment,
                  Child::Io{.out = out, .err = err});

    std::string window;
    const bool shown = eventually(
        [&] {
            window = window_titled("Kestrune");
            return !window.empty();
        },
        30s);
    if (!shown)
        session.keep();
    ASSERT_TRUE(shown) << "stdout:\n" << read_file(out) << "\nstderr:\n" << read_file(err);
    const auto wm_class = entry.at("StartupWMClass");
    EXPECT_EQ(capture("xprop -id " + window + " WM_CLASS"),
              "WM_CLASS(STRING) = \"" + wm_class + "\", \"" + wm_class + "\"\n");

    // The toolkit keeps the id on the window's client leader, and ends the launch with it once
    // the window is shown; without it the launcher would wait out its time-out.
    const auto leader = capture("xprop -id " + window + " WM_CLIENT_LEADER");
    const auto hash = leader.find("# ");
    ASSERT_NE(hash, std::string::npos) << leader;
    const auto leader_id = leader.substr(hash + 2, leader.find('\n') - hash - 2);
    EXPECT_EQ(capture("xprop -id " + leader_id + " _NET_STARTUP_ID"),
              "_NET_STARTUP_ID(UTF8_STRING) = \"" + startup_id + "\"\n");
}
