#pragma once
// Constants shared with the relay server. The relay builds on the same values, so changing one
// changes the wire contract.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zorv::shared {

using std::chrono::seconds;

inline constexpr seconds HeartbeatInterval{15};
inline constexpr seconds HeartbeatTimeout{45};

inline constexpr seconds YamuxStreamOpenTimeout{10};
inline constexpr seconds YamuxStreamCloseTimeout{5};
inline constexpr seconds YamuxKeepAliveInterval{10};

// Read deadline, in seconds, while a player's opening packets are read.
inline constexpr int PeekTimeoutSeconds = 10;
// Size of the buffered reader over a player stream.
inline constexpr size_t PeekBufferSize = 65536;

// Used by the relay server only.
inline constexpr int YamuxMaxStreamCount = 256;
inline constexpr int MaxPlayersPerClient = 8;
inline constexpr uint16_t PublicPortRangeStart = 25500;
inline constexpr uint16_t PublicPortRangeEnd = 25600;

}  // namespace zorv::shared
