#include "page_assets.hpp"
#include "vexmoor/gui/app_context.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

using namespace vexmoor;

namespace {

std::string page_file(const std::string& name)
{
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
    for (auto [key, file, mime] : {std::tuple("/index.html", "index.html", "text/html"),
                                   {"/main.js", "main.js", "text/javascript"},
                                   {"/styles.css", "styles.css", "text/css"}}) {
        const auto* asset = store.find(key);
        ASSERT_NE(asset, nullptr) << key;
        EXPECT_EQ(asset->mime_type, mime);
        EXPECT_EQ(store.read(*asset), page_file(file)) << key;
    }
    // One digest, of main.js: the page has no inline script.
    ASSERT_EQ(store.script_digests().size(), 1u);
    EXPECT_TRUE(store.script_digests()[0].starts_with("'sha256-"));
    EXPECT_EQ(store.script_digests()[0].size(), 53u);
}
