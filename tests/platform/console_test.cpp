#include "platform/console.hpp"

#include <gtest/gtest.h>

#include "support/helper_process.hpp"

namespace zorv::platform {
namespace {

// Redirected output is what log files and other programs get: the UTF-8 bytes as written, with
// plain line feeds.
TEST(Console, AKoreanLineReachesAPipeAsUtf8ByteForByte) {
    EXPECT_EQ(test::capturedStdout("korean-line"), test::koreanLine);
}

TEST(Console, LocalTimeBreaksAMomentDownInTheLocalZone) {
    // 2026-07-05 01:02:03 UTC.
    std::tm tm = local_time(1783213323);
    EXPECT_EQ(tm.tm_year, 2026 - 1900);
    EXPECT_EQ(tm.tm_mon, 6);
    EXPECT_EQ(tm.tm_min % 15, 2);  // every zone is a multiple of 15 minutes away
    EXPECT_EQ(tm.tm_sec, 3);
}

}  // namespace
}  // namespace zorv::platform
