/*
 * Tests the log helpers. timestamp formats a time_t as local date and time plus a trailing space.
 * Capture collects each printed or written message whole and in order. escape makes control
 * characters visible and leaves printable UTF-8 alone.
 */
#include "base/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "support/environment.hpp"

namespace zorv::log {
namespace {

using ::testing::ElementsAre;

TEST(Log, TimestampIsLocalDateAndTimeWithSlashesAndColons) {
    std::string ts = timestamp(std::time(nullptr));
    // GoogleTest's own regular expressions on Windows know no repetition counts.
    EXPECT_TRUE(std::regex_match(
        ts, std::regex(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )")))
        << ts;
}

TEST(Log, TimestampOfAKnownMomentFollowsTheLocalZone) {
    // 2026-07-05 01:02:03 UTC, seen from UTC and from a zone nine hours ahead.
    test::setEnvironment("TZ", "UTC");
    // tzset makes the C library read TZ again; without it, the changed variable would not affect
    // local-time conversion.
    tzset();
    EXPECT_EQ(timestamp(1783213323), "2026/07/05 01:02:03 ");
    // In POSIX TZ syntax, KST-9 is nine hours ahead of UTC, so the same moment reads 10:02:03.
    test::setEnvironment("TZ", "KST-9");
    tzset();
    EXPECT_EQ(timestamp(1783213323), "2026/07/05 10:02:03 ");
    // Removing TZ and calling tzset again puts back the machine's own zone for the tests that
    // follow.
    test::unsetEnvironment("TZ");
    tzset();
}

TEST(Log, CaptureReceivesWholeMessagesInOrder) {
    Capture capture;
    print("[Player] 접속: {}", "Steve");
    write("[Client] 5초 후 재연결 시도...");
    EXPECT_THAT(capture.messages(),
                ElementsAre("[Player] 접속: Steve", "[Client] 5초 후 재연결 시도..."));
    EXPECT_TRUE(capture.contains("재연결"));
}

// C0 controls, DEL and the C1 control become escapes, and a backslash is doubled so that a literal
// backslash stays distinct from an escape.
TEST(Log, EscapeDefusesControlCharacters) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Steve", "Steve"},
        {"스티브", "스티브"},
        {"a\nb", "a\\nb"},
        {"a\r\tb", "a\\r\\tb"},
        {std::string("\x1b[31mred", 8), "\\x1b[31mred"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"c1\xc2\x9b", "c1\\u009b"},
        {"back\\slash", "back\\\\slash"},
        {"é", "é"},
    };
    for (const auto& c : cases) EXPECT_EQ(escape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zorv::log
