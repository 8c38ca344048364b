// The Debian package of this build tree as a user gets it: made by cpack and unpacked into a
// throw-away root (the package.make fixture), its desktop files checked by the freedesktop
// validators, and the unpacked program started the way its menu entry starts it, under Xvfb.
// Every process started here is stopped here, by PID.
#include "x_session.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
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
const std::vector<int> icon_sizes{16, 32, 128, 256};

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

    // A tool by absolute path, bounded in time.
    [[nodiscard]] Ran run(const std::vector<std::string>& argv) const
    {
        Child child(argv, {}, Child::Io{.out = dir_ / "out", .err = dir_ / "err"});
        const auto code = child.wait_exit(60s);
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

TEST_F(Package, HoldsTheProgramItsEntryItsMetainfoAndItsIcons)
{
    std::set<std::string> expected{"usr/bin/vexmoor-gui", entry_path, metainfo_path};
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
}

TEST_F(Package, DesktopEntryAndMetainfoPassTheValidators)
{
    const std::map<std::string, std::string> wanted{
        {"Type", "Application"},
        {"Name", "Kestrune"},
        {"Comment", "Level II market depth viewer"},
        {"Exec", "vexmoor-gui"},
        {"Icon", id},
        {"Terminal", "false"},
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
                               "libssl3", "libgnutls30", "libicu72", "ca-certificates"})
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

TEST_F(Package, TheEntrysProgramOpensAWindowOfTheEntrysClass)
{
    const auto entry = desktop_keys(read_file(root / entry_path));
    XSession session("vexmoor-package");
    ASSERT_TRUE(session.ready()) << session.failure();
    const auto out = session.root() / "out.txt";
    const auto err = session.root() / "err.txt";
    Child program({(root / "usr/bin" / entry.at("Exec")).string()}, session.app_environment(),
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
}
