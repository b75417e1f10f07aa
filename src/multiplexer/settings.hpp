#pragma once
// The session's settings. The defaults are the values the tunnel client always uses; tests
// shrink the time spans.

#include <chrono>
#include <cstdint>

#include "base/error.hpp"

namespace zorv::mux {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// Both sides assume this window for every new stream, in both directions, without signalling it.
inline constexpr uint32_t initial_stream_window = 256 * 1024;

enum class Role {
    client,  // opens odd stream identifiers from 1
    server,  // opens even stream identifiers from 2
};

struct Settings {
    int accept_backlog = 256;
    bool enable_keepalive = true;
    Duration keepalive_interval = std::chrono::seconds(10);
    Duration connection_write_timeout = std::chrono::seconds(10);
    uint32_t max_stream_window = 1 << 20;
    Duration stream_open_timeout = std::chrono::seconds(10);
    Duration stream_close_timeout = std::chrono::seconds(5);
};

// The first rule the settings break, checked in a fixed order; no error when they are usable.
Error check(const Settings& settings);

}  // namespace zorv::mux
