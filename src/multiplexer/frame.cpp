/*
 * Converts a frame header to and from its twelve wire bytes, with multi-byte fields in big-endian
 * order, and formats it for logs.
 */
#include "multiplexer/frame.hpp"

#include <fmt/format.h>

namespace zorv::mux {

// Example: flags 0x0102 becomes bytes 2 and 3 as 0x01, 0x02, and stream_id 5 becomes bytes 4 to 7
// as 0, 0, 0, 5.
FrameHeader::Bytes FrameHeader::encode() const {
    return {version,
            type,
            static_cast<uint8_t>(flags >> 8),
            static_cast<uint8_t>(flags),
            static_cast<uint8_t>(stream_id >> 24),
            static_cast<uint8_t>(stream_id >> 16),
            static_cast<uint8_t>(stream_id >> 8),
            static_cast<uint8_t>(stream_id),
            static_cast<uint8_t>(length >> 24),
            static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length)};
}

namespace {
// Each byte is widened to uint32_t before shifting, so that shifting a byte of 0x80 or more by 24
// is not done in int.
uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
}  // namespace

// The fixed-extent span guarantees twelve bytes, so no length check is needed. type is copied raw,
// even when it is unknown.
FrameHeader FrameHeader::decode(std::span<const uint8_t, size> bytes) {
    return {bytes[0], bytes[1], static_cast<uint16_t>(bytes[2] << 8 | bytes[3]), be32(&bytes[4]),
            be32(&bytes[8])};
}

std::string FrameHeader::describe() const {
    return fmt::format("Vsn:{} Type:{} Flags:{} StreamID:{} Length:{}", version, type, flags,
                       stream_id, length);
}

}  // namespace zorv::mux
