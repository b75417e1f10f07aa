#pragma once
// The 12-byte frame header: version, type, flags, stream identifier, length, big-endian.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace zorv::mux {

enum class FrameType : uint8_t {
    data = 0,           // length = payload bytes that follow
    window_update = 1,  // length = receive-window increment
    ping = 2,           // length = opaque value the answer echoes
    go_away = 3,        // length = reason code
};

namespace flag {
inline constexpr uint16_t syn = 0x0001;
inline constexpr uint16_t ack = 0x0002;
inline constexpr uint16_t fin = 0x0004;
inline constexpr uint16_t rst = 0x0008;
}  // namespace flag

enum class GoAwayCode : uint32_t { normal = 0, protocol_error = 1, internal_error = 2 };

struct FrameHeader {
    static constexpr size_t size = 12;
    using Bytes = std::array<uint8_t, size>;

    uint8_t version = 0;
    uint8_t type = 0;  // raw, so that a decoded unknown type survives for the error path
    uint16_t flags = 0;
    uint32_t stream_id = 0;
    uint32_t length = 0;

    static FrameHeader make(FrameType type, uint16_t flags, uint32_t stream_id, uint32_t length) {
        return {0, static_cast<uint8_t>(type), flags, stream_id, length};
    }

    Bytes encode() const;
    static FrameHeader decode(std::span<const uint8_t, size> bytes);

    // "Vsn:%d Type:%d Flags:%d StreamID:%d Length:%d", as the console shows a header.
    std::string describe() const;

    bool operator==(const FrameHeader&) const = default;
};

}  // namespace zorv::mux
