#include "base/flag_set.hpp"

#include <fmt/format.h>

#include <optional>

namespace zorv {
namespace {

// Linear search; with duplicate names the first definition wins.
const FlagDefinition* findFlag(std::span<const FlagDefinition> flags, std::string_view name) {
    for (const auto& flag : flags) {
        if (flag.name == name) return &flag;
    }
    return nullptr;
}

// A default is shown only when non-empty, and always quoted so spaces or controls stay visible.
std::string usage(std::string_view program, std::span<const FlagDefinition> flags) {
    std::string text = fmt::format("Usage of {}:\n", program);
    for (const auto& flag : flags) {
        text += fmt::format("  -{} string\n    \t{}", flag.name, flag.usage);
        if (!flag.defaultValue.empty())
            text += fmt::format(" (default {})", quote(flag.defaultValue));
        text += '\n';
    }
    return text;
}

// One character of UTF-8 text: its code point and length, or nothing for a byte that does not
// start a well-formed sequence (overlong forms, surrogates and values past U+10FFFF included).
struct Decoded {
    char32_t rune;
    size_t length;
};

// Called only with a non-empty text whose first byte is 0x80 or above. C0, C1 and F5 up are
// refused as leads. The second byte's range shuts out overlong forms (E0 needs A0..BF, F0 needs
// 90..BF), surrogates (ED stops at 9F) and values past U+10FFFF (F4 stops at 8F).
std::optional<Decoded> decodeUtf8(std::string_view text) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return std::nullopt;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) return std::nullopt;
    // The mask keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // For C3 A9 this gives (0x03 << 6) | 0x29 = U+00E9.
    char32_t rune = lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        // The second byte was already checked against low and high; the later bytes need only the
        // 10xxxxxx pattern.
        if (i > 1 && (byte(i) & 0xC0) != 0x80) return std::nullopt;
        rune = (rune << 6) | (byte(i) & 0x3F);
    }
    return Decoded{rune, length};
}

// Characters beyond ASCII that a quoted text spells out because they are invisible or move the
// cursor: controls, spaces other than the plain one, separators and format characters.
bool invisible(char32_t rune) {
    struct Range {
        char32_t first, last;
    };
    static constexpr Range ranges[] = {
        {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x1680, 0x1680}, {0x2000, 0x200F}, {0x2028, 0x202F},
        {0x205F, 0x206F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
    };
    // The ranges are inclusive at both ends.
    for (const auto& range : ranges) {
        if (rune >= range.first && rune <= range.last) return true;
    }
    return false;
}

}  // namespace

std::string quote(std::string_view text) {
    std::string quoted = "\"";
    while (!text.empty()) {
        auto c = static_cast<unsigned char>(text.front());
        if (c >= 0x80) {
            std::optional<Decoded> decoded = decodeUtf8(text);
            if (!decoded) {
                // Only this byte is escaped and decoding resumes at the next one, so one bad byte
                // never hides the characters after it.
                quoted += fmt::format("\\x{:02x}", c);
                text.remove_prefix(1);
            } else if (invisible(decoded->rune)) {
                quoted += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(decoded->rune));
                text.remove_prefix(decoded->length);
            } else {
                quoted += text.substr(0, decoded->length);
                text.remove_prefix(decoded->length);
            }
            continue;
        }
        text.remove_prefix(1);
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\a':
                quoted += "\\a";
                break;
            case '\b':
                quoted += "\\b";
                break;
            case '\f':
                quoted += "\\f";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            case '\t':
                quoted += "\\t";
                break;
            case '\v':
                quoted += "\\v";
                break;
            default:
                // Controls without a letter escape, and DEL, become hex: 0x1B gives \x1b.
                if (c < 0x20 || c == 0x7F) {
                    quoted += fmt::format("\\x{:02x}", c);
                } else {
                    quoted += static_cast<char>(c);
                }
        }
    }
    quoted += '"';
    return quoted;
}

std::variant<FlagValues, EarlyExit> parseFlags(std::string_view program,
                                               const std::vector<std::string>& args,
                                               std::span<const FlagDefinition> flags) {
    FlagValues values;
    // Every defined flag starts at its default, so the result holds each flag even when it was not
    // given.
    for (const auto& flag : flags) values.emplace(flag.name, flag.defaultValue);
    auto malformed = [&](std::string complaint) {
        return EarlyExit{2, complaint + "\n" + usage(program, flags)};
    };
    for (size_t next = 0; next < args.size();) {
        std::string_view arg = args[next];
        // A lone "-" or anything without a leading dash is an operand; "--" marks the end.
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = arg[1] == '-' ? 2 : 1;
        if (arg.size() == dashes) break;
        std::string_view name = arg.substr(dashes);
        // Refuses forms such as "---x" or "-=x", where no name follows the dashes.
        if (name[0] == '-' || name[0] == '=') {
            return malformed(fmt::format("bad flag syntax: {}", arg));
        }
        ++next;

        std::optional<std::string_view> value;
        // Example: "-x=" sets x to the empty string, while a bare "-x" takes the next argument.
        if (size_t equals = name.find('='); equals != std::string_view::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        const FlagDefinition* flag = findFlag(flags, name);
        if (flag == nullptr) {
            // -h and -help ask for usage only while no flag of that name is defined.
            if (name == "h" || name == "help") return EarlyExit{0, usage(program, flags)};
            return malformed(fmt::format("flag provided but not defined: -{}", name));
        }
        if (!value) {
            if (next == args.size()) {
                return malformed(fmt::format("flag needs an argument: -{}", name));
            }
            // The next argument is taken even if it starts with a dash: "-a -b" sets a to "-b".
            value = args[next++];
        }
        // A flag given twice keeps its last value.
        values[std::string(name)] = std::string(*value);
    }
    return values;
}

}  // namespace zorv
