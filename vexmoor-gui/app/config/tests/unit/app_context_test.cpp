/*
 * Unit tests of make_app_context, fed a descriptor with no files and one fixed script digest. They
 * pin the identity and window values, the policy and how a digest is appended to it, and which
 * window operations the permissions grant. They also check the committed icon files by their
 * headers, and each test builds a fresh context through context().
 */
#include "vexmoor/gui/app_context.hpp"
#include "vexmoor/shell/headless.hpp"

#include <array>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

using namespace vexmoor;

namespace {

// A fixed digest, so that the full served policy can be spelled out in the expected string.
const std::array<std::string_view, 1> digests{"'sha256-5gHC54t4MDw5yMNzWN4nygSqxfDl6xaBZodTf5m1M9U='"};

shell::Context context()
{
    // An empty file list is enough, because these tests read only the store's digests; EXPECT_TRUE
    // is used because gtest's ASSERT macros need a void-returning function.
    auto made = gui::make_app_context(shell::AssetDescriptor{{}, digests});
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
}

std::string read(const std::string& path)
{
    std::ifstream in(std::string(VEXMOOR_SOURCE_DIR) + "/vexmoor-gui/app/" + path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads four bytes starting at `at` as an unsigned big-endian integer, so bytes 00 00 01 00 give
// 256; bytes.at throws if the string is too short.
std::uint32_t big_endian(const std::string& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

} // namespace

TEST(AppContext, IdentityAndWindow)
{
    const auto c = context();
    EXPECT_EQ(c.identity.product_name, "Kestrune");
    EXPECT_EQ(c.identity.version_text, "0.1.0");
    EXPECT_EQ(c.identity.version, (shell::Version{0, 1, 0, "", ""}));
    EXPECT_EQ(c.identity.identifier, "com.brenvolt.vexmoor");
    EXPECT_EQ(c.identity.package_name, "vexmoor-gui");
    EXPECT_EQ(c.identity.authors, "");
    EXPECT_EQ(c.identity.description, "");

    EXPECT_EQ(c.window.label, "main");
    EXPECT_EQ(c.window.url, "index.html");
    EXPECT_EQ(c.window.title, "Kestrune");
    EXPECT_EQ(std::pair(c.window.width, c.window.height), std::pair(760, 450));
    EXPECT_EQ(std::pair(c.window.min_width, c.window.min_height), std::pair(500, 300));
    EXPECT_TRUE(c.window.resizable);
    EXPECT_FALSE(c.window.always_on_top);
}

TEST(AppContext, PolicyCarriesTheScriptDigest)
{
    const auto c = context();
    EXPECT_EQ(c.content_security_policy, "default-src 'self'; style-src 'self' 'unsafe-inline';");
    EXPECT_EQ(c.content_security_policy.size(), 53u);
    // served_policy appends script-src 'self' and then each digest, after the base policy's final
    // semicolon and a space.
    EXPECT_EQ(shell::served_policy(c.content_security_policy, c.assets.script_digests()),
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' "
              "'sha256-5gHC54t4MDw5yMNzWN4nygSqxfDl6xaBZodTf5m1M9U='");
    EXPECT_TRUE(c.global_bridge);
    EXPECT_NE(c.bridge_script.find("Object.freeze"), std::string::npos);
}

TEST(AppContext, PermissionsGrantTheThreeWindowOperationsToTheLocalPageOnly)
{
    const auto c = context();
    EXPECT_TRUE(c.permissions.check_page("main", "vexmoor://localhost/index.html").has_value());
    EXPECT_FALSE(c.permissions.check_page("main", "https://example.com/").has_value());
    for (auto granted : {"window.close", "window.set_always_on_top", "window.set_title"})
        EXPECT_TRUE(c.permissions.check_operation(granted).has_value()) << granted;
    for (auto refused :
         {"window.minimize", "window.set_size", "window.set_position", "window.set_fullscreen"})
        EXPECT_FALSE(c.permissions.check_operation(refused).has_value()) << refused;
}

TEST(AppContext, IconsAreTheCommittedArtwork)
{
    const auto c = context();
    ASSERT_EQ(c.window_icon.width, 16);
    ASSERT_EQ(c.window_icon.height, 16);
    const auto rgba = c.window_icon.rgba;
    ASSERT_EQ(rgba.size(), 1024u);
    // Pixels are row-major RGBA, so (x, y) starts at byte (y * 16 + x) * 4; for example (8, 0)
    // starts at 32 and (15, 15) at 1020.
    auto pixel = [&](int x, int y) { return rgba.subspan(static_cast<std::size_t>((y * 16 + x) * 4), 4); };
    // Softened corners, an opaque #0e0e0e edge, orange lettering inside.
    EXPECT_LT(pixel(0, 0)[3], 255);
    EXPECT_LT(pixel(15, 15)[3], 255);
    EXPECT_EQ((std::array{pixel(8, 0)[0], pixel(8, 0)[1], pixel(8, 0)[2], pixel(8, 0)[3]}),
              (std::array<unsigned char, 4>{0x0e, 0x0e, 0x0e, 255}));
    bool orange = false;
    for (int i = 0; i < 256; ++i) {
        const auto p = rgba.subspan(static_cast<std::size_t>(i * 4), 4);
        orange = orange || (p[0] > 200 && p[1] > 100 && p[1] < 180 && p[2] < 80);
    }
    EXPECT_TRUE(orange);

    ASSERT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                        "icons/256x256.png", "icons/icon.ico"}));
    for (auto [path, size] :
         {std::pair("icons/32x32.png", 32u), {"icons/128x128.png", 128u}, {"icons/256x256.png", 256u}}) {
        const auto png = read(path);
        ASSERT_GT(png.size(), 24u) << path;
        // A PNG begins with one signature byte and then the letters PNG, and its IHDR chunk stores
        // width at byte 16 and height at byte 20, big-endian.
        EXPECT_EQ(png.substr(1, 3), "PNG") << path;
        EXPECT_EQ(big_endian(png, 16), size) << path;
        EXPECT_EQ(big_endian(png, 20), size) << path;
    }
    const auto ico = read("icons/icon.ico");
    ASSERT_GT(ico.size(), 6u);
    // An ICO header is a zero reserved word followed by type 1, both little-endian.
    EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));
}
