#pragma once
// Control frames between the client and the relay server: a type byte, a 32-bit big-endian
// payload length, then the payload. The codec is pure; ReadFrame and WriteFrame only move its
// bytes over a stream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/result.hpp"

namespace zorv::shared {

// The protocol's fixed failures, so that callers compare codes rather than texts.
enum class ProtocolErrc {
    frame_too_large = 1,
    port_assignment_too_short,
    port_assignment_truncated_at_server_ip,
    port_assignment_truncated_at_message,
    token_too_long,
    text_too_long,
    handshake_truncated,
};
std::error_code make_error_code(ProtocolErrc e) noexcept;

}  // namespace zorv::shared

template <>
struct std::is_error_code_enum<zorv::shared::ProtocolErrc> : std::true_type {};

namespace zorv::shared {

using MsgType = uint8_t;

inline constexpr MsgType MsgHandshake = 1;     // client to server: HandshakeRequest
inline constexpr MsgType MsgPortAssign = 2;    // server to client: PortAssignment
inline constexpr MsgType MsgHeartbeat = 3;     // client to server, empty
inline constexpr MsgType MsgHeartbeatACK = 4;  // server to client, payload ignored
inline constexpr MsgType MsgClose = 5;         // client to server, empty

inline constexpr size_t frameHeaderSize = 5;
// The largest payload a reader accepts; a peer cannot make us allocate more for one frame.
inline constexpr uint32_t maxFramePayload = 1'048'576;

struct Frame {
    // A constructor rather than aggregate initialisation: GCC 12 destroys an aggregate-initialised
    // temporary twice when it is an argument inside a co_await expression, and frames are
    // written exactly that way (co_await WriteFrame(stream, Frame{...})).
    Frame(MsgType type = 0, std::vector<uint8_t> payload = {})
        : Type(type), Payload(std::move(payload)) {}

    MsgType Type;
    std::vector<uint8_t> Payload;
};

struct HandshakeRequest {
    std::string Token;
    uint16_t ServerPort = 0;

    // The payload of a MsgHandshake frame. A token that its 16-bit length cannot describe is
    // refused rather than cut short.
    Result<std::vector<uint8_t>> Marshal() const;
};

struct PortAssignment {
    uint16_t AssignedPort = 0;
    bool Success = false;
    std::string ServerIP;
    std::string Message;

    // The payload of a MsgPortAssign frame, as UnmarshalPortAssignment reads it.
    Result<std::vector<uint8_t>> Marshal() const;

    bool operator==(const PortAssignment&) const = default;
};

Result<PortAssignment> UnmarshalPortAssignment(Bytes data);

// The relay server's side of the handshake; bytes after the port are ignored.
Result<HandshakeRequest> UnmarshalHandshakeRequest(Bytes data);

struct FrameHeader {
    MsgType type = 0;
    uint32_t length = 0;
};

// The whole frame in one buffer. Refuses a payload that a reader would refuse.
Result<std::vector<uint8_t>> encodeFrame(const Frame& frame);

// Checks the announced length before anyone allocates for it.
Result<FrameHeader> decodeFrameHeader(std::span<const uint8_t, frameHeaderSize> header);

// Errors of the stream pass unchanged: "EOF" before the first byte of the header or the
// payload, "unexpected EOF" inside either, the stream's time-out. After "frame too large" the
// stream sits just behind the header and is of no further use.
template <ByteReader R>
awaitable<Result<Frame>> ReadFrame(R& reader) {
    std::array<uint8_t, frameHeaderSize> header{};
    if (Error e = co_await read_full(reader, header)) co_return e;
    Result<FrameHeader> decoded = decodeFrameHeader(header);
    if (!decoded) co_return decoded.error();
    Frame frame{decoded->type, std::vector<uint8_t>(decoded->length)};
    if (Error e = co_await read_full(reader, frame.Payload)) co_return e;
    co_return frame;
}

// One write call per frame: a stream that serialises whole writes never interleaves two frames.
// The frame is taken by value so that it outlives the write even when the caller's copy does not.
template <ByteWriter W>
awaitable<Error> WriteFrame(W& writer, Frame frame) {
    Result<std::vector<uint8_t>> encoded = encodeFrame(frame);
    if (!encoded) co_return encoded.error();
    co_return co_await writer.write(*encoded);
}

template <ByteWriter W>
awaitable<Error> SendHeartbeat(W& writer) {
    return WriteFrame(writer, Frame{MsgHeartbeat, {}});
}

}  // namespace zorv::shared
