#pragma once
// Errors are values. An Error carries a code that callers compare (never the text) and the
// message shown to people. Passing an error on prefixes context: "context: cause", and the
// cause's code stays reachable through every layer of wrapping.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace zorv {

// Conditions that every layer shares: end of data, data ending early, a passed deadline, and a
// connection this program closed itself.
enum class Errc {
    eof = 1,         // "EOF"
    unexpected_eof,  // "unexpected EOF"
    timeout,         // "i/o deadline reached"
    closed,          // "use of closed network connection"
};

}  // namespace zorv

template <>
struct std::is_error_code_enum<zorv::Errc> : std::true_type {};

namespace zorv {

const std::error_category& base_category() noexcept;
std::error_code make_error_code(Errc e) noexcept;

// Defines an error category whose messages are fixed texts. A module declares
//     enum class FooErrc { a = 1, b };
//     template <> struct zorv::ErrorTexts<FooErrc> { static constexpr const char* name = "foo";
//                                                    static const char* text(FooErrc); };
//     template <> struct std::is_error_code_enum<FooErrc> : std::true_type {};
//     std::error_code make_error_code(FooErrc e) noexcept;   // = zorv::fixed_error_code(e)
template <typename Enum>
struct ErrorTexts;

template <typename Enum>
const std::error_category& fixed_category() noexcept {
    struct Category final : std::error_category {
        const char* name() const noexcept override { return ErrorTexts<Enum>::name; }
        std::string message(int value) const override {
            return ErrorTexts<Enum>::text(static_cast<Enum>(value));
        }
    };
    static const Category category;
    return category;
}

template <typename Enum>
std::error_code fixed_error_code(Enum e) noexcept {
    return {static_cast<int>(e), fixed_category<Enum>()};
}

class [[nodiscard]] Error {
  public:
    // No error.
    Error() = default;
    // The code's own text is the message.
    Error(std::error_code code) : code_(code), message_(code ? code.message() : std::string()) {}
    template <typename Enum, typename = std::enable_if_t<std::is_error_code_enum_v<Enum>>>
    Error(Enum e) : Error(std::error_code(make_error_code(e))) {}
    Error(std::error_code code, std::string message) : code_(code), message_(std::move(message)) {}

    explicit operator bool() const noexcept { return static_cast<bool>(code_); }
    const std::error_code& code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }

    // True when the root cause is `e`.
    template <typename Enum, typename = std::enable_if_t<std::is_error_code_enum_v<Enum>>>
    bool is(Enum e) const noexcept {
        return code_ == make_error_code(e);
    }
    // A passed deadline reports itself as a time-out, whatever context was added on the way.
    bool timeout() const noexcept { return is(Errc::timeout); }

    // "context: cause", keeping the cause's code.
    Error wrap(std::string_view context) const {
        std::string text;
        text.reserve(context.size() + 2 + message_.size());
        text.append(context).append(": ").append(message_);
        return {code_, std::move(text)};
    }

  private:
    std::error_code code_;
    std::string message_;
};

// A generic failure with a text of its own and nothing callers need to compare.
Error make_error(std::string message);

}  // namespace zorv

// Errors print as their message: fmt::format("{}", error).
template <>
struct fmt::formatter<zorv::Error> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(const zorv::Error& e, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
