/*
 * Implements the sniff. byteReader and varIntDecoder are the low-level readers. LoginSniffer is a
 * state machine fed chunks of any size: in the length stage it gathers VarInt length bytes one by
 * one into taken_, and in the body stage it copies exactly the declared body. A completed body is
 * parsed as the Handshake, which records the protocol version and next state and re-arms the
 * machine, or as the second packet, which yields a status result or the login name and UUID.
 * finish trims taken_ to the bytes to hand back and stores the single outcome; end covers input
 * that stops early.
 */
#include "shared/mc_packet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>

namespace zorv {

// Error category for PacketErrc; any value not listed gets the generic text.
template <>
struct ErrorTexts<shared::PacketErrc> {
    static constexpr const char* name = "zorv.packet";
    static const char* text(shared::PacketErrc e) {
        using shared::PacketErrc;
        switch (e) {
            case PacketErrc::varint_too_long:
                return "varint too long";
            case PacketErrc::string_length_out_of_range:
                return "string length out of range";
            case PacketErrc::invalid_packet_length:
                return "invalid packet length";
            case PacketErrc::unexpected_handshake_id:
                return "expected handshake packet";
            case PacketErrc::unexpected_login_start_id:
                return "expected login start packet";
        }
        return "unknown packet error";
    }
};

namespace shared {
namespace {

// Login Start grew its UUID over the game's versions; these are the protocol versions where
// its layout after the name changed.
constexpr int64_t signatureDataProtocol = 760;  // signature data, then an optional UUID
constexpr int64_t optionalUUIDProtocol = 761;   // an optional UUID
constexpr int64_t plainUUIDProtocol = 764;      // always a UUID

// Refuses negative or out-of-range counts without moving pos.
bool skip(byteReader& r, int64_t n) {
    if (n < 0 || r.remaining() < n) return false;
    r.pos += n;
    return true;
}

// A byte other than 1, or no byte at all, reads as false.
bool readFlag(byteReader& r) {
    Result<uint8_t> flag = r.ReadByte();
    return flag && *flag == 1;
}

// ReadBytes consumes nothing on failure, so a short UUID leaves the cursor in place and yields "".
std::string readUUID(byteReader& r) {
    Result<std::vector<uint8_t>> uuid = r.ReadBytes(16);
    return uuid ? formatUUID(*uuid) : std::string();
}

// The UUID that follows the name, as the client's protocol version lays it out. Anything that
// does not parse leaves the UUID empty: the name alone still identifies the player.
std::string readLoginUUID(byteReader& r, int64_t protocolVersion) {
    // Example: version 765 reads a plain UUID, 762 reads a flag and then a UUID if the flag is 1,
    // and 760 first skips an optional signature block. Versions below 760 carry no UUID and give
    // "".
    if (protocolVersion >= plainUUIDProtocol) return readUUID(r);
    if (protocolVersion >= optionalUUIDProtocol) return readFlag(r) ? readUUID(r) : std::string();
    if (protocolVersion != signatureDataProtocol) return {};
    // The signature block is an 8-byte timestamp followed by two arrays, each prefixed with a
    // VarInt length.
    if (readFlag(r)) {
        if (!skip(r, 8)) return {};                // timestamp
        for (int field = 0; field < 2; ++field) {  // public key, signature
            Result<int64_t> length = ReadVarInt(r);
            if (!length || !skip(r, *length)) return {};
        }
    }
    return readFlag(r) ? readUUID(r) : std::string();
}

// A Handshake field that cannot be read counts as 0.
int64_t varIntOrZero(byteReader& r) {
    Result<int64_t> value = ReadVarInt(r);
    return value ? *value : 0;
}

}  // namespace

std::error_code make_error_code(PacketErrc e) noexcept {
    return fixed_error_code(e);
}

// pos is post-incremented, so the byte returned is the one at the old position.
Result<uint8_t> byteReader::ReadByte() {
    if (remaining() < 1) return Errc::eof;
    return data[static_cast<size_t>(pos++)];
}

Result<std::vector<uint8_t>> byteReader::ReadBytes(int64_t n) {
    if (n < 0 || remaining() < n) return Errc::eof;
    auto from = data.begin() + pos;
    pos += n;
    return std::vector<uint8_t>(from, from + n);
}

// Clamped at 0 because pos can be advanced directly past the data (handshakeComplete does this);
// for example, size 10 and pos 14 give 0.
int64_t byteReader::remaining() const {
    return std::max<int64_t>(0, static_cast<int64_t>(data.size()) - pos);
}

// Each byte adds its low 7 bits at a shift of 7 per earlier byte; a clear high bit ends the value.
// Example: AC 02 gives 0x2C + (2 << 7) = 300. A fifth byte that still has its high bit set yields
// too_long.
varIntDecoder::Step varIntDecoder::push(uint8_t byte) {
    assert(count_ < 5 && "varIntDecoder fed after its end");
    value_ |= int64_t{byte & 0x7F} << (7 * count_);
    ++count_;
    if ((byte & 0x80) == 0) return Step::complete;
    return count_ == 5 ? Step::too_long : Step::more;
}

// A dash goes before bytes 4, 6, 8 and 10, giving 8-4-4-4-12 characters; 36 is 32 hex digits plus
// 4 dashes.
std::string formatUUID(Bytes b) {
    if (b.size() != 16) return {};
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        fmt::format_to(std::back_inserter(text), "{:02x}", b[i]);
    }
    return text;
}

// Length bytes are taken one at a time because the VarInt's size is unknown until its last byte.
// Body bytes are copied in bulk, up to what is still missing. Example: a 10-byte body with 4 bytes
// taken and a 20-byte chunk copies 6, completes the packet, and the loop goes on to the next
// length in the same chunk. Bytes after the finish are left unconsumed.
size_t LoginSniffer::feed(Bytes input) {
    size_t used = 0;
    while (used < input.size() && stage_ != Stage::finished) {
        if (stage_ == Stage::length) {
            lengthByte(input[used++]);
            continue;
        }
        size_t wanted = bodyLength_ - (taken_.size() - bodyStart_);
        size_t n = std::min(wanted, input.size() - used);
        taken_.insert(taken_.end(), input.begin() + static_cast<std::ptrdiff_t>(used),
                      input.begin() + static_cast<std::ptrdiff_t>(used + n));
        used += n;
        if (n == wanted) packetComplete();
    }
    return used;
}

// If the Handshake is complete, its bytes are handed back; otherwise none are. In the body stage,
// an EOF after part of the body becomes unexpected_eof because a packet was cut; an EOF before any
// body byte stays EOF.
void LoginSniffer::end(const Error& how) {
    assert(how && "the input ends with the reader's error");
    if (stage_ == Stage::finished) return;
    const size_t kept = second_ ? firstPacketEnd_ : 0;
    if (stage_ == Stage::length) return finish(how.wrap(packetContext()), kept);
    bool partWay = taken_.size() > bodyStart_;
    Error cause = partWay && how.is(Errc::eof) ? Error(Errc::unexpected_eof) : how;
    finish(cause.wrap("read packet body").wrap(packetContext()), kept);
}

// Moves the outcome out, so a second call gets an emptied value.
InitialPackets LoginSniffer::take() {
    assert(finished() && "take before the sniff finished");
    return std::move(outcome_);
}

// Each length byte is stored in taken_ so that it is handed back with the packet. A declared
// length of 0 or above maxPacketLength ends the sniff; the whole body is reserved once the length
// is known.
void LoginSniffer::lengthByte(uint8_t byte) {
    taken_.push_back(byte);
    const size_t kept = second_ ? firstPacketEnd_ : 0;
    switch (length_.push(byte)) {
        case varIntDecoder::Step::more:
            return;
        case varIntDecoder::Step::too_long:
            return finish(Error(PacketErrc::varint_too_long).wrap(packetContext()), kept);
        case varIntDecoder::Step::complete:
            break;
    }
    int64_t length = length_.value();
    if (length < 1 || length > maxPacketLength) {
        Error invalid(PacketErrc::invalid_packet_length,
                      fmt::format("invalid packet length: {}", length));
        return finish(invalid.wrap(packetContext()), kept);
    }
    bodyStart_ = taken_.size();
    bodyLength_ = static_cast<size_t>(length);
    taken_.reserve(bodyStart_ + bodyLength_);
    stage_ = Stage::body;
}

void LoginSniffer::packetComplete() {
    // The body view starts after the length prefix and points into taken_.
    byteReader body{Bytes(taken_).subspan(bodyStart_)};
    if (second_) return secondPacketComplete(body);
    handshakeComplete(body);
}

// The first packet must have id 0; if it cannot be read or has another id, no raw bytes are kept.
// Unreadable fields become 0. The decoder is then reset and firstPacketEnd_ marks where the second
// packet begins.
void LoginSniffer::handshakeComplete(byteReader body) {
    Result<int64_t> id = ReadVarInt(body);
    if (!id) return finish(id.error().wrap("read packet id").wrap(packetContext()), 0);
    if (*id != 0) {
        return finish({PacketErrc::unexpected_handshake_id,
                       fmt::format("expected handshake packet, got id=0x{:02x}", *id)},
                      0);
    }
    protocolVersion_ = varIntOrZero(body);
    int64_t addressLength = varIntOrZero(body);
    // The address and the 2-byte port are jumped over without being read or checked.
    body.pos += addressLength + 2;  // the server address and port are of no interest
    nextState_ = varIntOrZero(body);

    firstPacketEnd_ = taken_.size();
    second_ = true;
    length_ = varIntDecoder();
    stage_ = Stage::length;
}

// Except for an unreadable id, failures here keep the bytes of both packets, since both were read
// whole.
void LoginSniffer::secondPacketComplete(byteReader body) {
    const size_t all = taken_.size();
    Result<int64_t> id = ReadVarInt(body);
    if (!id) {
        return finish(id.error().wrap("read packet id").wrap(packetContext()), firstPacketEnd_);
    }
    constexpr int64_t statusState = 1;
    // The next state is checked before the id, so a status request succeeds with any id and
    // carries no login info.
    if (nextState_ == statusState) return finish(Error(), all);
    if (*id != 0) {
        return finish({PacketErrc::unexpected_login_start_id,
                       fmt::format("expected login start packet, got id=0x{:02x}", *id)},
                      all);
    }
    Result<std::string> name = ReadString(body, maxPlayerNameLength);
    // A name that is too long or cut short fails the sniff without the packet context.
    if (!name) return finish(name.error().wrap("read player name"), all);
    // UUID problems never fail the sniff; they leave the UUID empty.
    MCLoginInfo info{std::move(*name), readLoginUUID(body, protocolVersion_), protocolVersion_};
    finish(Error(), all, std::move(info));
}

const char* LoginSniffer::packetContext() const {
    return second_ ? "read second packet" : "read handshake packet";
}

// The only place the stage becomes finished. rawKept trims taken_ to the bytes handed back.
void LoginSniffer::finish(Error error, size_t rawKept, std::optional<MCLoginInfo> info) {
    taken_.resize(rawKept);
    outcome_ = InitialPackets{std::move(taken_), std::move(info), std::move(error)};
    stage_ = Stage::finished;
}

}  // namespace shared
}  // namespace zorv
