/*
 * Encodes the relay's control protocol. A frame is a type byte, a 4-byte big-endian payload length
 * and the payload. A HandshakeRequest payload is a u16 token length, the token and a u16 server
 * port. A PortAssignment payload is a u16 port, a success byte, then ServerIP and Message, each
 * prefixed with a u16 length. All integers are big-endian. Encoders refuse texts longer than 65535
 * bytes, and decoders check the remaining length before each field.
 */
#include "shared/protocol.hpp"

#include <limits>

namespace zorv {

// Error category for ProtocolErrc; values not listed get the generic text.
template <>
struct ErrorTexts<shared::ProtocolErrc> {
    static constexpr const char* name = "zorv.protocol";
    static const char* text(shared::ProtocolErrc e) {
        using shared::ProtocolErrc;
        switch (e) {
            case ProtocolErrc::frame_too_large:
                return "frame too large";
            case ProtocolErrc::port_assignment_too_short:
                return "port assignment payload too short";
            case ProtocolErrc::port_assignment_truncated_at_server_ip:
                return "port assignment payload truncated at server_ip";
            case ProtocolErrc::port_assignment_truncated_at_message:
                return "port assignment payload truncated at message";
            case ProtocolErrc::token_too_long:
                return "token longer than 65535 bytes";
            case ProtocolErrc::text_too_long:
                return "port assignment text longer than 65535 bytes";
            case ProtocolErrc::handshake_truncated:
                return "handshake payload truncated";
        }
        return "unknown protocol error";
    }
};

namespace shared {
namespace {

void putU16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// Big-endian; the caller must already have checked that both bytes exist.
uint16_t getU16(Bytes data, size_t at) {
    return static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
}

bool fitsU16(const std::string& text) {
    return text.size() <= std::numeric_limits<uint16_t>::max();
}

void putText(std::vector<uint8_t>& out, const std::string& text) {
    putU16(out, static_cast<uint16_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// Copies the bytes as they are, with no check of their encoding.
std::string textAt(Bytes data, size_t at, size_t length) {
    return {reinterpret_cast<const char*>(data.data() + at), length};
}

}  // namespace

std::error_code make_error_code(ProtocolErrc e) noexcept {
    return fixed_error_code(e);
}

// Example: token "abc" and port 25565 encode as 00 03 61 62 63 63 DD, which is 2 + 3 + 2 bytes.
Result<std::vector<uint8_t>> HandshakeRequest::Marshal() const {
    if (!fitsU16(Token)) return ProtocolErrc::token_too_long;
    std::vector<uint8_t> out;
    out.reserve(Token.size() + 4);
    putText(out, Token);
    putU16(out, ServerPort);
    return out;
}

// The fixed part is 7 bytes: the port (2), the flag (1) and the two length fields (2 each).
Result<std::vector<uint8_t>> PortAssignment::Marshal() const {
    if (!fitsU16(ServerIP) || !fitsU16(Message)) return ProtocolErrc::text_too_long;
    std::vector<uint8_t> out;
    out.reserve(7 + ServerIP.size() + Message.size());
    putU16(out, AssignedPort);
    out.push_back(Success ? 1 : 0);
    putText(out, ServerIP);
    putText(out, Message);
    return out;
}

// A token length of 3 needs at least 7 bytes: 2 for the length, 3 for the token and 2 for the
// port. Trailing bytes are ignored.
Result<HandshakeRequest> UnmarshalHandshakeRequest(Bytes data) {
    if (data.size() < 2) return ProtocolErrc::handshake_truncated;
    size_t tokenLength = getU16(data, 0);
    if (data.size() < 4 + tokenLength) return ProtocolErrc::handshake_truncated;
    return HandshakeRequest{textAt(data, 2, tokenLength), getU16(data, 2 + tokenLength)};
}

Result<PortAssignment> UnmarshalPortAssignment(Bytes data) {
    // 5 bytes cover the port, the flag and the ServerIP length. Each later check also counts the
    // next length field, which is why it adds 7. Only a flag byte of exactly 1 means success.
    if (data.size() < 5) return ProtocolErrc::port_assignment_too_short;
    PortAssignment pa;
    pa.AssignedPort = getU16(data, 0);
    pa.Success = data[2] == 1;
    size_t addressLength = getU16(data, 3);
    if (data.size() < 7 + addressLength)
        return ProtocolErrc::port_assignment_truncated_at_server_ip;
    pa.ServerIP = textAt(data, 5, addressLength);
    size_t messageLength = getU16(data, 5 + addressLength);
    if (data.size() < 7 + addressLength + messageLength) {
        return ProtocolErrc::port_assignment_truncated_at_message;
    }
    pa.Message = textAt(data, 7 + addressLength, messageLength);
    return pa;
}

// Example: a 300-byte payload gets the header type, 00 00 01 2C. Oversized payloads are refused
// before anything is built.
Result<std::vector<uint8_t>> encodeFrame(const Frame& frame) {
    if (frame.Payload.size() > maxFramePayload) return ProtocolErrc::frame_too_large;
    auto length = static_cast<uint32_t>(frame.Payload.size());
    std::vector<uint8_t> out;
    out.reserve(frameHeaderSize + length);
    out.push_back(frame.Type);
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(length >> shift));
    out.insert(out.end(), frame.Payload.begin(), frame.Payload.end());
    return out;
}

// The declared length is checked against maxFramePayload before any payload is read, so a huge
// length is refused without allocating.
Result<FrameHeader> decodeFrameHeader(std::span<const uint8_t, frameHeaderSize> header) {
    uint32_t length = uint32_t{header[1]} << 24 | uint32_t{header[2]} << 16 |
                      uint32_t{header[3]} << 8 | uint32_t{header[4]};
    if (length > maxFramePayload) return ProtocolErrc::frame_too_large;
    return FrameHeader{header[0], length};
}

}  // namespace shared
}  // namespace zorv
