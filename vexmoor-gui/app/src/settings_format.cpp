/*
 * Reads and writes the GUI's saved settings text. Parsing first checks that the whole text is
 * valid UTF-8. A recursive-descent Reader then walks it with one cursor and a nesting counter,
 * filling four optional strings from either an object with named members or a four-element array
 * in fixed order. Unknown object members are skipped by JSON syntax alone, while a known name
 * given twice, nesting past the limit, a leading byte-order mark or anything after the top-level
 * value fails the whole parse. Writing emits the object form the reader accepts, with the API key
 * member present only when a key is kept.
 */
#include "vexmoor/gui/settings_format.hpp"

#include "vexmoor/hex.hpp"
#include "vexmoor/json_escape.hpp"
#include "vexmoor/utf8.hpp"

#include <array>
#include <cstdint>

namespace vexmoor::gui {

namespace {

// Each object or array opened counts one level, so the 128th nested level fails and recursion
// through skip_value stays bounded.
constexpr int max_depth = 127;

// A small JSON reader of our own. nlohmann's SAX reader could refuse a known member given twice
// and nesting past max_depth from its callbacks, but unknown members must be skipped judging no
// more than JSON syntax, and it refuses a lone surrogate escape even there; it also passes over a
// byte-order mark, which makes a file no settings file.
class Reader {
public:
    // The view is not copied, so the text must outlive the reader; at_ and depth_ are never reset,
    // so a second call to settings() would start where the first stopped.
    explicit Reader(std::string_view text) : text_(text) {}

    std::optional<SavedSettings> settings()
    {
        SavedSettings out;
        skip_whitespace();
        // Only an object or an array may start the text; empty text or a scalar leaves peek() on a
        // character matching neither, so ok is false.
        const bool ok = peek() == '{' ? object_form(out) : peek() == '[' && array_form(out);
        if (!ok)
            return std::nullopt;
        skip_whitespace();
        // Anything but whitespace after the top-level value, such as a second object, rejects the
        // whole text.
        if (at_ != text_.size())
            return std::nullopt;
        return out;
    }

private:
    // Past the end '\0' is returned, which matches no opening character, digit or literal, so
    // every rule stops there instead of reading out of range.
    char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
    bool eat(char c)
    {
        if (at_ >= text_.size() || text_[at_] != c)
            return false;
        ++at_;
        return true;
    }
    // Only the four JSON whitespace bytes are skipped; a byte-order mark or a non-breaking space
    // stays and later fails the parse.
    void skip_whitespace()
    {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }
    // Called with the cursor on '{' or '['; consumes it and counts the level, which is lowered
    // again only on success because any failure ends the whole parse.
    bool enter()
    {
        ++at_;
        return ++depth_ <= max_depth;
    }

    // Members absent from the object keep whatever a default SavedSettings holds; seen makes a
    // known name given twice fail even with equal values, while unknown names may repeat.
    bool object_form(SavedSettings& out)
    {
        static constexpr std::array<std::string_view, 4> names{"remote", "api_key", "protocol", "quic_url"};
        std::array<std::optional<std::string>*, 4> members{&out.remote, &out.api_key, &out.protocol,
                                                           &out.quic_url};
        std::array<bool, 4> seen{};
        return members_of_object([&](std::string_view key) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (key == names[i]) {
                    if (seen[i])
                        return false;
                    seen[i] = true;
                    // Indices line up between names and members, so adding a member means adding
                    // it to both arrays at the same position.
                    return string_or_null(*members[i]);
                }
            }
            return skip_value();
        });
    }

    // Requires exactly four elements in the order remote, api_key, protocol, quic_url; for example
    // ["a",null,"ws","q"] leaves api_key empty, while three or five elements fail.
    bool array_form(SavedSettings& out)
    {
        std::array<std::optional<std::string>*, 4> members{&out.remote, &out.api_key, &out.protocol,
                                                           &out.quic_url};
        std::size_t count = 0;
        const bool ok =
            elements_of_array([&] { return count < members.size() && string_or_null(*members[count++]); });
        return ok && count == members.size();
    }

    // Reads `{ "key": value, ... }`, handing each decoded key to `member`, which reads the value.
    template <typename Member>
    bool members_of_object(Member&& member)
    {
        if (!enter())
            return false;
        skip_whitespace();
        // `{}` closes at once; a comma before '}' fails because string() then requires an opening
        // quote for the next key.
        if (!eat('}')) {
            for (;;) {
                std::string key;
                skip_whitespace();
                if (!string(&key))
                    return false;
                skip_whitespace();
                if (!eat(':'))
                    return false;
                skip_whitespace();
                // The callback must consume the whole value itself, leaving the cursor on the
                // following ',' or '}'.
                if (!member(std::string_view(key)))
                    return false;
                skip_whitespace();
                if (eat('}'))
                    break;
                if (!eat(','))
                    return false;
            }
        }
        --depth_;
        return true;
    }

    // Same loop as members_of_object without keys; element must consume exactly one value per
    // call.
    template <typename Element>
    bool elements_of_array(Element&& element)
    {
        if (!enter())
            return false;
        skip_whitespace();
        if (!eat(']')) {
            for (;;) {
                skip_whitespace();
                if (!element())
                    return false;
                skip_whitespace();
                if (eat(']'))
                    break;
                if (!eat(','))
                    return false;
            }
        }
        --depth_;
        return true;
    }

    // null leaves the member empty; any other value, such as a number or an object, fails because
    // string() needs an opening quote.
    bool string_or_null(std::optional<std::string>& member)
    {
        if (peek() == 'n') {
            member.reset();
            return literal("null");
        }
        member.emplace();
        return string(&*member);
    }

    // Validates one value without keeping it; anything not starting with a brace, bracket, quote,
    // t, f or n goes to number(), which also fails at end of text.
    bool skip_value()
    {
        switch (peek()) {
        case '{':
            return members_of_object([this](std::string_view) { return skip_value(); });
        case '[':
            return elements_of_array([this] { return skip_value(); });
        case '"':
            return string(nullptr);
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
        }
    }

    bool literal(std::string_view word)
    {
        // substr clamps at the end, so a truncated word such as "nul" compares unequal instead of
        // reading past the text.
        if (text_.substr(at_, word.size()) != word)
            return false;
        at_ += word.size();
        return true;
    }

    bool digits()
    {
        const std::size_t from = at_;
        while (peek() >= '0' && peek() <= '9')
            ++at_;
        return at_ > from;
    }

    // Follows the JSON grammar: optional minus, then a lone 0 or a run starting 1 to 9, optional
    // fraction and exponent; "-0.5e+3" passes, "1." fails, and "01" stops after the 0, leaving the
    // caller to fail on the 1.
    bool number()
    {
        eat('-');
        if (!eat('0') && !(peek() >= '1' && peek() <= '9' && digits()))
            return false;
        if (eat('.') && !digits())
            return false;
        if (eat('e') || eat('E')) {
            if (!eat('+'))
                eat('-');
            if (!digits())
                return false;
        }
        return true;
    }

    std::optional<std::uint32_t> hex4()
    {
        // at_ never exceeds text_.size(), so the subtraction cannot wrap; fewer than four bytes
        // left fails the escape.
        if (text_.size() - at_ < 4)
            return std::nullopt;
        const auto value = parse_hex(text_.substr(at_, 4));
        at_ += 4;
        return value;
    }

    // A "\u" escape: decoded when `out` is given (a lone surrogate cannot become text), only
    // checked for four hex digits when the string is being skipped.
    bool unicode_escape(std::string* out)
    {
        const auto unit = hex4();
        if (!unit)
            return false;
        if (out == nullptr)
            return true;
        std::uint32_t cp = *unit;
        if (cp >= 0xDC00 && cp <= 0xDFFF)
            return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!literal("\\u"))
                return false;
            const auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF)
                return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(*out, static_cast<char32_t>(cp));
        return true;
    }

    // A string, decoded into `out`, or only checked when `out` is null.
    bool string(std::string* out)
    {
        if (!eat('"'))
            return false;
        for (;;) {
            if (at_ >= text_.size())
                return false;
            const char c = text_[at_++];
            if (c == '"')
                return true;
            // Raw control bytes are refused; all other bytes, multibyte UTF-8 included, are copied
            // one at a time, relying on the whole-text check done before parsing.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                if (out)
                    *out += c;
                continue;
            }
            if (at_ >= text_.size())
                return false;
            const char escape = text_[at_++];
            char decoded = 0;
            switch (escape) {
            case '"':
                decoded = '"';
                break;
            case '\\':
                decoded = '\\';
                break;
            case '/':
                decoded = '/';
                break;
            case 'b':
                decoded = '\b';
                break;
            case 'f':
                decoded = '\f';
                break;
            case 'n':
                decoded = '\n';
                break;
            case 'r':
                decoded = '\r';
                break;
            case 't':
                decoded = '\t';
                break;
            case 'u':
                // The escape appends its own code point, so continue skips the single-byte append
                // below.
                if (!unicode_escape(out))
                    return false;
                continue;
            default:
                return false;
            }
            if (out)
                *out += decoded;
        }
    }

    // text_ is the unowned input, at_ the cursor index and depth_ the current nesting level
    // checked in enter().
    std::string_view text_;
    std::size_t at_ = 0;
    int depth_ = 0;
};

} // namespace

std::optional<SavedSettings> parse_saved_settings(std::string_view text)
{
    // Raw bytes inside strings are copied as they are, so the whole text is checked first.
    if (!is_valid_utf8(text))
        return std::nullopt;
    // Any rejection yields nullopt; no partly filled settings are returned.
    return Reader(text).settings();
}

// Writes members in a fixed order, each value through append_json_string; without kept_api_key the
// api_key member is left out, so reading the file back leaves api_key empty.
std::string format_settings_file(std::string_view remote, std::string_view protocol,
                                 std::string_view quic_url, const std::optional<std::string>& kept_api_key)
{
    std::string out = "{\n  \"remote\": ";
    append_json_string(out, remote);
    out += ",\n  \"protocol\": ";
    append_json_string(out, protocol);
    out += ",\n  \"quic_url\": ";
    append_json_string(out, quic_url);
    if (kept_api_key) {
        out += ",\n  \"api_key\": ";
        append_json_string(out, *kept_api_key);
    }
    out += "\n}";
    return out;
}

} // namespace vexmoor::gui
