/*
 * Finds embedded assets by exact path and decompresses their Brotli-stored bytes into a buffer
 * sized by the asset's recorded size. It also builds the Content-Security-Policy text served with
 * every asset, folding the script digests into the configured policy's script-src directive, or
 * adding one when the policy has none.
 */
#include "vexmoor/shell/assets.hpp"

#include <algorithm>
#include <brotli/decode.h>
#include <fmt/format.h>
#include <vector>

namespace vexmoor::shell {

const EmbeddedAsset* AssetStore::find(std::string_view path) const
{
    // Linear search comparing each asset's path member to `path`; the first match is returned.
    auto found = std::ranges::find(descriptor_.assets, path, &EmbeddedAsset::path);
    return found == descriptor_.assets.end() ? nullptr : &*found;
}

std::expected<std::string, std::string> AssetStore::read(const EmbeddedAsset& asset) const
{
    std::string bytes(asset.size, '\0');
    std::size_t decoded = bytes.size();
    const auto result = BrotliDecoderDecompress(asset.stored.size(), asset.stored.data(), &decoded,
                                                reinterpret_cast<std::uint8_t*>(bytes.data()));
    // Either a failed decode or a decoded count other than the recorded size counts as damage.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size)
        return std::unexpected(fmt::format("embedded asset {} is damaged", asset.path));
    return bytes;
}

namespace {

std::string_view trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text of only whitespace gives an empty view; otherwise the slice runs from the first to the
    // last non-whitespace character, so " a b \n" gives "a b".
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

} // namespace

std::string served_policy(std::string_view configured, std::span<const std::string_view> script_digests)
{
    // With no digests the configured text is returned as it stands, without normalising its
    // spacing or separators.
    if (script_digests.empty())
        return std::string(configured);

    std::vector<std::string> directives;
    bool has_script_src = false;
    // Using <= lets the segment after the last ';' be read, or the whole text when there is no
    // ';'. On the final pass end equals size, so start moves past the end and the loop stops.
    for (std::size_t start = 0; start <= configured.size();) {
        auto end = configured.find(';', start);
        if (end == std::string_view::npos)
            end = configured.size();
        const auto directive = trim(configured.substr(start, end - start));
        start = end + 1;
        if (directive.empty())
            continue;
        std::string text(directive);
        const auto name = directive.substr(0, directive.find_first_of(" \t"));
        // Digests are appended to every script-src directive: "default-src 'self'; script-src
        // 'self'" with digest D becomes "default-src 'self'; script-src 'self' D".
        if (name == "script-src") {
            has_script_src = true;
            for (auto digest : script_digests)
                fmt::format_to(std::back_inserter(text), " {}", digest);
        }
        directives.push_back(std::move(text));
    }
    // Without any script-src, one allowing 'self' and all the digests is appended as the last
    // directive.
    if (!has_script_src)
        directives.push_back(fmt::format("script-src 'self' {}", fmt::join(script_digests, " ")));
    return fmt::format("{}", fmt::join(directives, "; "));
}

} // namespace vexmoor::shell
