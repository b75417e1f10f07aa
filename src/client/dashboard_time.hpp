#pragma once

#include <chrono>
#include <string>

namespace zorv::client {

// RFC 3339 in the machine's local zone, to the whole second: 2024-05-01T13:04:05+09:00, or with
// Z when the local offset is zero.
std::string formatLocalRfc3339(std::chrono::system_clock::time_point moment);

}  // namespace zorv::client
