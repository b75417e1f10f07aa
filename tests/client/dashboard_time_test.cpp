/*
 * Checks that formatLocalRfc3339 writes a system_clock time point as local wall time in RFC 3339,
 * with whole seconds and the zone's offset, and with Z for UTC0. Each case pins the process time
 * zone with ScopedTimezone, so the expected text depends only on the POSIX TZ string.
 */
#include "client/dashboard_time.hpp"

#include <gtest/gtest.h>

#include "client/test_timezone.hpp"
#include "platform/console.hpp"

namespace zorv::client {
namespace {

using namespace std::chrono;

TEST(LocalRfc3339, ZoneOffsetsAndWholeSeconds) {
    // 2024-05-01 04:04:05 UTC
    const system_clock::time_point moment{seconds{1714536245}};
    const struct {
        const char* zone;
        system_clock::duration shift;
        const char* expected;
    } cases[] = {
        {"UTC0", {}, "2024-05-01T04:04:05Z"},
        {"KST-9", {}, "2024-05-01T13:04:05+09:00"},
        {"NST3:30", {}, "2024-05-01T00:34:05-03:30"},
        {"KST-9", milliseconds{999}, "2024-05-01T13:04:05+09:00"},  // the fraction is cut
        {"KST-9", hours{11}, "2024-05-02T00:04:05+09:00"},          // across midnight
    };
    for (const auto& c : cases) {
        ScopedTimezone zone(c.zone);
        // For example, NST3:30 is three and a half hours west of UTC, so 04:04:05 UTC becomes
        // 00:34:05 with -03:30.
        EXPECT_EQ(formatLocalRfc3339(moment + c.shift), c.expected) << c.zone;
    }
}

TEST(LocalRfc3339, BeforeTheEpoch) {
    ScopedTimezone zone("UTC0");
    // Probes whether the runtime can convert a negative time_t at all; a day of month below 1
    // marks a conversion it could not make.
    if (platform::local_time(-2).tm_mday < 1) {
        GTEST_SKIP() << "this C runtime has no local time before 1970";
    }
    // At -1.5 s the time is rounded down to -2 s, giving 23:59:58 rather than the 23:59:59 that
    // cutting toward zero would give.
    const system_clock::time_point moment{-milliseconds{1500}};
    EXPECT_EQ(formatLocalRfc3339(moment), "1969-12-31T23:59:58Z");
}

}  // namespace
}  // namespace zorv::client
