/*
 * Implements the base conditions' category with fixed texts and a catch-all category for free-text
 * failures. make_error_code goes through fixed_category, so every Errc code shares one category
 * object and compares equal. make_error pairs its single code with any message, so those errors
 * differ only in their text.
 */
#include "base/error.hpp"

namespace zorv {
namespace {

enum class Other { failure = 1 };

struct OtherCategory final : std::error_category {
    const char* name() const noexcept override { return "zorv.other"; }
    std::string message(int) const override { return "failure"; }
};

}  // namespace

template <>
struct ErrorTexts<Errc> {
    static constexpr const char* name = "zorv";
    static const char* text(Errc e) {
        switch (e) {
            case Errc::eof:
                return "EOF";
            case Errc::unexpected_eof:
                return "unexpected EOF";
            case Errc::timeout:
                return "i/o deadline reached";
            case Errc::closed:
                return "use of closed network connection";
        }
        // An Errc value outside the four cases, such as a cast integer, gets this text.
        return "unknown error";
    }
};

const std::error_category& base_category() noexcept {
    return fixed_category<Errc>();
}

std::error_code make_error_code(Errc e) noexcept {
    return fixed_error_code(e);
}

Error make_error(std::string message) {
    static const OtherCategory category;
    return {std::error_code(static_cast<int>(Other::failure), category), std::move(message)};
}

}  // namespace zorv
