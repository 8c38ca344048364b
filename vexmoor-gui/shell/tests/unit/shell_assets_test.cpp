/*
 * Tests the asset store built from the generated fixture descriptor. Each embedded key must give
 * back its type and, once decompressed, exactly the bytes of the matching file in the source tree.
 * Script digests are checked to ignore line-end style, a truncated stored stream must fail with a
 * named error, and served_policy must merge digests into the script sources.
 */
#include "fixture_assets.hpp"
#include "vexmoor/shell/assets.hpp"

#include <array>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <vector>

using namespace vexmoor;

namespace {

// Binary mode keeps CRLF bytes as they are on disk, so script_crlf.js compares byte for byte with
// what the store returns.
std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(VEXMOOR_SOURCE_DIR) + "/vexmoor-gui/shell/tests/unit/assets/" + name,
                     std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

TEST(ShellAssets, GeneratedStoreGivesBackEveryFileWithItsType)
{
    const shell::AssetStore store(test::fixture_assets());
    struct Entry {
        const char* key;
        const char* file;
        const char* mime;
    };
    const Entry entries[] = {
        {"/page.html", "page.html", "text/html"},
        {"/script.js", "script.js", "text/javascript"},
        {"/script_crlf.js", "script_crlf.js", "text/javascript"},
        {"/sub/data.bin", "sub/data.bin", "application/octet-stream"},
        {"/empty.txt", "empty.txt", "text/plain"},
    };
    // Checking the count first means the store holds these five keys and no others.
    ASSERT_EQ(store.entries().size(), std::size(entries));
    for (const auto& entry : entries) {
        // Labels any failure inside the loop with the key being checked.
        SCOPED_TRACE(entry.key);
        const auto* asset = store.find(entry.key);
        ASSERT_NE(asset, nullptr);
        EXPECT_EQ(asset->mime_type, entry.mime);
        const auto original = fixture(entry.file);
        auto bytes = store.read(*asset);
        // On failure, the store's error text is printed next to the assertion.
        ASSERT_TRUE(bytes.has_value()) << bytes.error();
        EXPECT_EQ(*bytes, original);
    }
    // Text compresses; the stored form really is Brotli, not a copy.
    EXPECT_LT(store.find("/sub/data.bin")->stored.size(), fixture("sub/data.bin").size());
    // Lookup is exact: a key that was never embedded gives null, and so does a real path written
    // without its leading slash.
    EXPECT_EQ(store.find("/index.html"), nullptr);
    EXPECT_EQ(store.find("page.html"), nullptr);
}

TEST(ShellAssets, DigestIsTakenOverTheTextWithLfLineEnds)
{
    const shell::AssetStore store(test::fixture_assets());
    // openssl dgst -sha256 -binary script.js | base64
    const std::string_view expected = "'sha256-5gHC54t4MDw5yMNzWN4nygSqxfDl6xaBZodTf5m1M9U='";
    ASSERT_EQ(store.script_digests().size(), 2u);
    EXPECT_EQ(store.script_digests()[0], expected);
    EXPECT_EQ(store.script_digests()[1], expected) << "CRLF must digest like LF";
    // 44 is the padded base64 length of a 32-byte SHA-256 hash; the rest is the quoted 'sha256-'
    // wrapper.
    EXPECT_EQ(expected.size(), 44u + std::string_view("'sha256-'").size());
    // The stored script keeps its CRLF line ends.
    EXPECT_NE(store.read(*store.find("/script_crlf.js"))->find("\r\n"), std::string::npos);
}

TEST(ShellAssets, DamagedStreamIsAnErrorNotGarbage)
{
    const auto& good = *shell::AssetStore(test::fixture_assets()).find("/page.html");
    std::vector<unsigned char> broken(good.stored.begin(), good.stored.end());
    // Cutting the stored stream in half leaves Brotli data that cannot finish decoding.
    broken.resize(broken.size() / 2);
    // Keeps the original decompressed size, so the failure comes from the broken stream alone.
    const std::array assets{shell::EmbeddedAsset{"/page.html", "text/html", broken, good.size}};
    const shell::AssetStore store(shell::AssetDescriptor{assets, {}});
    auto bytes = store.read(assets[0]);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), "embedded asset /page.html is damaged");
}

TEST(ShellAssets, ServedPolicyAddsTheDigestsToTheScriptSources)
{
    const std::array<std::string_view, 1> one{"'sha256-AAA='"};
    const std::array<std::string_view, 2> two{"'sha256-AAA='", "'sha256-BBB='"};
    struct Case {
        std::string_view configured;
        std::span<const std::string_view> digests;
        std::string_view served;
    };
    // With no script-src, one is appended after the configured text, with a "; " added only when
    // the text lacks a trailing semicolon. An existing script-src gets the digests at the end of
    // that directive, and an empty digest list leaves the policy unchanged.
    const Case cases[] = {
        {"default-src 'self'; style-src 'self' 'unsafe-inline';", one,
         "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-AAA='"},
        {"default-src 'self'", two, "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
        {"script-src 'self' 'wasm-unsafe-eval'; img-src 'self'", one,
         "script-src 'self' 'wasm-unsafe-eval' 'sha256-AAA='; img-src 'self'"},
        {"default-src 'self'; style-src 'self' 'unsafe-inline';",
         {},
         "default-src 'self'; style-src 'self' 'unsafe-inline';"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::served_policy(c.configured, c.digests), c.served) << c.configured;
}
