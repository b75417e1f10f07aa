/*
 * Tests two things. parseFlags returns either the flag values or an EarlyExit that carries an exit
 * status and a message. quote escapes any byte string into a double-quoted literal.
 */
#include "base/flag_set.hpp"

#include <gtest/gtest.h>

namespace zorv {
namespace {

// Each definition is a name, a usage text and a default; beta's empty default is why its usage
// line below shows no "(default ...)" part.
const FlagDefinition twoFlags[] = {
    {"alpha", "first flag", "a"},
    {"beta", "second flag", ""},
};

TEST(FlagSet, ValuesStartAtTheirDefaults) {
    // Only beta is given on the command line, so alpha must still hold its default "a"; a single
    // dash with "=value" is accepted.
    auto parsed = parseFlags("prog", {"-beta=b", "rest"}, twoFlags);
    ASSERT_TRUE(std::holds_alternative<FlagValues>(parsed));
    const FlagValues& values = std::get<FlagValues>(parsed);
    EXPECT_EQ(values.at("alpha"), "a");
    EXPECT_EQ(values.at("beta"), "b");
}

TEST(FlagSet, UsageListsEachDefinitionInOrder) {
    // --help ends parsing with status 0 and the usage as the message: one "-name string" line per
    // flag, then its usage text, in definition order.
    auto parsed = parseFlags("prog", {"--help"}, twoFlags);
    ASSERT_TRUE(std::holds_alternative<EarlyExit>(parsed));
    EXPECT_EQ(std::get<EarlyExit>(parsed).status, 0);
    EXPECT_EQ(std::get<EarlyExit>(parsed).message,
              "Usage of prog:\n  -alpha string\n    \tfirst flag (default \"a\")\n"
              "  -beta string\n    \tsecond flag\n");
}

TEST(Quote, EscapesLikeGo) {
    struct Case {
        std::string text, quoted;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"relay.example:19132", R"("relay.example:19132")"},
        {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
        {"서버 ─ é", R"("서버 ─ é")"},
        {"\xc2\x85|\xc2\xa0|\xe2\x80\xa8|\xef\xbb\xbf", R"("\u0085|\u00a0|\u2028|\ufeff")"},
        {"\xf0\x9f\x8e\xae", "\"\xf0\x9f\x8e\xae\""},
        // Malformed UTF-8 goes byte by byte: a stray continuation, a cut sequence, an overlong
        // form and a surrogate.
        {"\x80|\xe2\x94|\xc0\xaf|\xed\xa0\x80", R"("\x80|\xe2\x94|\xc0\xaf|\xed\xa0\x80")"},
    };
    // SCOPED_TRACE labels a failure with its expected quoting, so the failing case can be told
    // apart from the others.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(quote(c.text), c.quoted);
    }
}

}  // namespace
}  // namespace zorv
