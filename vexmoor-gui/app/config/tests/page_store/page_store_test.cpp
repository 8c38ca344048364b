/*
 * Checks that the context built from the embedded page descriptor serves exactly index.html,
 * main.js and styles.css with their MIME types. Each file's bytes must equal its source file on
 * disk, with index.html compared only after its QUIC placeholder is filled. Exactly one script
 * digest must be recorded.
 */
#include "page_assets.hpp"
#include "vexmoor/args.hpp"
#include "vexmoor/gui/app_context.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

using namespace vexmoor;

namespace {

std::string page_file(const std::string& name)
{
    // A file that cannot be opened reads as an empty string, so a missing source file shows up as
    // a content mismatch rather than an exception.
    std::ifstream in(std::string(VEXMOOR_SOURCE_DIR) + "/vexmoor-gui/src/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

TEST(PageStore, HoldsExactlyThePagesThreeFiles)
{
    auto context = gui::make_app_context(gui::page_assets());
    ASSERT_TRUE(context.has_value());
    const auto& store = context->assets;
    ASSERT_EQ(store.entries().size(), 3u);
    for (auto [key, file, mime] : {std::tuple("/main.js", "main.js", "text/javascript"),
                                   {"/styles.css", "styles.css", "text/css"}}) {
        const auto* asset = store.find(key);
        ASSERT_NE(asset, nullptr) << key;
        EXPECT_EQ(asset->mime_type, mime);
        EXPECT_EQ(store.read(*asset), page_file(file)) << key;
    }
    // The page's QUIC placeholder is the command line's default QUIC URL, from one build setting.
    const auto* page = store.find("/index.html");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->mime_type, "text/html");
    auto expected = page_file("index.html");
    const std::string token = "@VEXMOOR_DEFAULT_QUIC_URL@";
    const auto at = expected.find(token);
    ASSERT_NE(at, std::string::npos);
    expected.replace(at, token.size(), vexmoor::fallback_args().quic_url);
    EXPECT_EQ(store.read(*page), expected);

    // One digest, of main.js: the page has no inline script.
    ASSERT_EQ(store.script_digests().size(), 1u);
    EXPECT_TRUE(store.script_digests()[0].starts_with("'sha256-"));
    // 53 characters: the quote and sha256- prefix (8), a base64 SHA-256 of 44 characters, and the
    // closing quote.
    EXPECT_EQ(store.script_digests()[0].size(), 53u);
}
