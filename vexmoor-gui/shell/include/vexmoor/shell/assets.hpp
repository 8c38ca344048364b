// The embedded asset store: page files compressed with Brotli at build time (the CMake function
// vexmoor_embed_assets generates the descriptor) and served decompressed from the program.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vexmoor::shell {

// The page is served from this scheme and host; its origin is what the bridge trusts.
inline constexpr std::string_view asset_scheme = "vexmoor";
inline constexpr std::string_view asset_origin = "vexmoor://localhost";

struct EmbeddedAsset {
    std::string_view path;                 // "/index.html"
    std::string_view mime_type;            // "text/html"
    std::span<const unsigned char> stored; // one Brotli stream
    std::size_t size;                      // bytes once decompressed
};

// What the generated source provides; its data is static and outlives every store.
struct AssetDescriptor {
    std::span<const EmbeddedAsset> assets;
    // Content-security-policy hash sources of the digested scripts: 'sha256-' + base64, quoted.
    std::span<const std::string_view> script_digests;
};

class AssetStore {
public:
    AssetStore() = default;
    explicit AssetStore(const AssetDescriptor& descriptor) : descriptor_(descriptor) {}

    [[nodiscard]] const EmbeddedAsset* find(std::string_view path) const;
    // The decompressed bytes; fails when the path is unknown or the stored stream is damaged.
    [[nodiscard]] std::expected<std::string, std::string> read(const EmbeddedAsset& asset) const;

    [[nodiscard]] std::span<const EmbeddedAsset> entries() const { return descriptor_.assets; }
    [[nodiscard]] std::span<const std::string_view> script_digests() const
    {
        return descriptor_.script_digests;
    }

private:
    AssetDescriptor descriptor_;
};

// The policy sent with every page response: `configured` with the digests and 'self' added to
// its script sources (creating the script-src directive when it has none).
std::string served_policy(std::string_view configured, std::span<const std::string_view> script_digests);

} // namespace vexmoor::shell
