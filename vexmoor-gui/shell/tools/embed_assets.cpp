// vexmoor-embed-assets: the build-time generator behind vexmoor_embed_assets (CMake). It
// compresses each file with Brotli into a C++ source that defines one AssetDescriptor, and
// computes the content-security-policy digests of the scripts named with --digest.
//
//   vexmoor-embed-assets --cpp out.cpp --header out.hpp --function ns::name --root dir
//                        [--digest /main.js]... file...
//
// A file's key is its path below --root with a leading "/". A digest is taken over the text
// with CRLF and lone CR turned into LF, the way the page's parser sees script text.
#include <algorithm>
#include <brotli/encode.h>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <openssl/evp.h>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Options {
    fs::path cpp;
    fs::path header;
    std::string function; // "ns::name"
    fs::path root;
    std::vector<std::string> digests;
    std::vector<fs::path> files;
};

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::runtime_error("missing value after " + std::string(flag));
            return argv[++i];
        };
        if (flag == "--cpp")
            options.cpp = value();
        else if (flag == "--header")
            options.header = value();
        else if (flag == "--function")
            options.function = value();
        else if (flag == "--root")
            options.root = value();
        else if (flag == "--digest") {
            auto key = value();
            if (std::ranges::find(options.digests, key) == options.digests.end())
                options.digests.push_back(std::move(key));
        } else if (flag.starts_with("--"))
            throw std::runtime_error("unknown option " + std::string(flag));
        else
            options.files.emplace_back(flag);
    }
    if (options.cpp.empty() || options.header.empty() || options.function.empty() || options.root.empty())
        throw std::runtime_error("--cpp, --header, --function and --root are required");
    return options;
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
}

std::string key_of(const fs::path& file, const fs::path& root)
{
    const auto relative = fs::relative(fs::absolute(file), fs::absolute(root)).generic_string();
    if (relative.empty() || relative.starts_with(".."))
        throw std::runtime_error(file.string() + " is not below " + root.string());
    return "/" + relative;
}

std::string_view mime_type(const fs::path& file)
{
    static const std::map<std::string, std::string_view, std::less<>> types{
        {".css", "text/css"},        {".gif", "image/gif"},         {".htm", "text/html"},
        {".html", "text/html"},      {".ico", "image/x-icon"},      {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},      {".js", "text/javascript"},    {".json", "application/json"},
        {".mjs", "text/javascript"}, {".png", "image/png"},         {".svg", "image/svg+xml"},
        {".txt", "text/plain"},      {".wasm", "application/wasm"}, {".webp", "image/webp"},
        {".woff", "font/woff"},      {".woff2", "font/woff2"},
    };
    auto extension = file.extension().string();
    std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
    auto found = types.find(extension);
    return found == types.end() ? "application/octet-stream" : found->second;
}

std::string compress(const std::string& bytes, bool text)
{
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                               text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("Brotli compression failed");
    out.resize(size);
    return out;
}

std::string with_lf_line_ends(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// "'sha256-" + base64(SHA-256(text)) + "'"
std::string digest_source(const std::string& text)
{
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(text.data(), text.size(), hash, &length, EVP_sha256(), nullptr))
        throw std::runtime_error("SHA-256 failed");
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int written = EVP_EncodeBlock(encoded, hash, static_cast<int>(length));
    return "'sha256-" +
           std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(written)) + "'";
}

// A C++ string literal for arbitrary text.
std::string literal(std::string_view text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

struct Asset {
    std::string key;
    std::string_view mime;
    std::string stored;
    std::size_t size;
};

void generate(const Options& options)
{
    std::vector<Asset> assets;
    std::map<std::string, std::string> digests; // key -> hash source
    for (const auto& file : options.files) {
        const auto bytes = read_file(file);
        const auto mime = mime_type(file);
        const bool text = mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml";
        auto key = key_of(file, options.root);
        if (std::ranges::find(options.digests, key) != options.digests.end())
            digests[key] = digest_source(with_lf_line_ends(bytes));
        if (std::ranges::find(assets, key, &Asset::key) != assets.end())
            throw std::runtime_error("two files give the key " + key);
        assets.push_back({std::move(key), mime, compress(bytes, text), bytes.size()});
    }
    for (const auto& wanted : options.digests)
        if (!digests.contains(wanted))
            throw std::runtime_error("--digest " + wanted + " names no embedded file");

    const auto split = options.function.rfind("::");
    const std::string ns = split == std::string::npos ? "" : options.function.substr(0, split);
    const std::string name =
        split == std::string::npos ? options.function : options.function.substr(split + 2);

    std::ostringstream header;
    header << "// Generated by vexmoor-embed-assets; do not edit.\n#pragma once\n\n"
           << "#include \"vexmoor/shell/assets.hpp\"\n\n";
    if (!ns.empty())
        header << "namespace " << ns << " {\n\n";
    header << "// The embedded page files and their script digests.\n"
           << "const vexmoor::shell::AssetDescriptor& " << name << "();\n";
    if (!ns.empty())
        header << "\n} // namespace " << ns << "\n";

    std::ostringstream cpp;
    cpp << "// Generated by vexmoor-embed-assets; do not edit.\n#include \""
        << options.header.filename().string() << "\"\n\n#include <array>\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
        cpp << "// " << assets[i].key << "\nconstexpr unsigned char stored_" << i << "[] = {";
        for (std::size_t b = 0; b < assets[i].stored.size(); ++b)
            cpp << (b % 20 == 0 ? "\n    " : " ")
                << static_cast<unsigned>(static_cast<unsigned char>(assets[i].stored[b])) << ",";
        cpp << "\n};\n\n";
    }
    cpp << "constexpr std::array<vexmoor::shell::EmbeddedAsset, " << assets.size() << "> assets{{\n";
    for (std::size_t i = 0; i < assets.size(); ++i)
        cpp << "    {" << literal(assets[i].key) << ", " << literal(assets[i].mime) << ", stored_" << i
            << ", " << assets[i].size << "},\n";
    cpp << "}};\n\nconstexpr std::array<std::string_view, " << digests.size() << "> script_digests{{\n";
    for (const auto& wanted : options.digests)
        cpp << "    " << literal(digests[wanted]) << ", // " << wanted << "\n";
    cpp << "}};\n\n} // namespace\n\n";
    if (!ns.empty())
        cpp << "namespace " << ns << " {\n\n";
    cpp << "const vexmoor::shell::AssetDescriptor& " << name << "()\n{\n"
        << "    static constexpr vexmoor::shell::AssetDescriptor descriptor{assets, script_digests};\n"
        << "    return descriptor;\n}\n";
    if (!ns.empty())
        cpp << "\n} // namespace " << ns << "\n";

    write_file(options.header, header.str());
    write_file(options.cpp, cpp.str());
}

} // namespace

int main(int argc, char** argv)
{
    try {
        generate(parse(argc, argv));
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "vexmoor-embed-assets: %s\n", failure.what());
        return 1;
    }
}
