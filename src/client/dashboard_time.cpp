#include "client/dashboard_time.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

#include "platform/console.hpp"

namespace zorv::client {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::string formatLocalRfc3339(std::chrono::system_clock::time_point moment) {
    // Whole seconds, rounded down also before 1970.
    auto seconds = std::chrono::floor<std::chrono::seconds>(moment.time_since_epoch()).count();
    std::tm tm = platform::local_time(static_cast<std::time_t>(seconds));
    // The zone offset is what the local wall clock reads minus UTC; this works wherever the C
    // library gives a local time, without the non-standard tm_gmtoff.
    std::int64_t wall = daysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                      static_cast<unsigned>(tm.tm_mday)) *
                            86400 +
                        tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    std::int64_t offset = wall - static_cast<std::int64_t>(seconds);
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (offset == 0) return text + "Z";
    char sign = offset < 0 ? '-' : '+';
    std::int64_t minutes = (offset < 0 ? -offset : offset) / 60;
    return text + fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

}  // namespace zorv::client
