#pragma once
// Reads a player's first two game packets, the Handshake and the Login Start (or the Status
// Request of a server-list ping), to learn who is connecting. Nothing is changed: the bytes
// taken for the sniff are handed back to be forwarded first, unchanged and in order.
//
// LoginSniffer is the parser: fed bytes, it takes from the front exactly those of the two
// packets, copies them, and needs no I/O or clock. ReadInitialPackets drives it over a
// BufferedReader and leaves what follows the second packet in the reader.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/buffered_reader.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "base/result.hpp"

namespace zorv::shared {

enum class PacketErrc {
    varint_too_long = 1,
    string_length_out_of_range,
    invalid_packet_length,      // "invalid packet length: %d"
    unexpected_handshake_id,    // "expected handshake packet, got id=0x%02x"
    unexpected_login_start_id,  // "expected login start packet, got id=0x%02x"
};
std::error_code make_error_code(PacketErrc e) noexcept;

}  // namespace zorv::shared

template <>
struct std::is_error_code_enum<zorv::shared::PacketErrc> : std::true_type {};

namespace zorv::shared {

// A packet's declared length (packet id plus payload) must lie in 1 … maxPacketLength.
inline constexpr int64_t maxPacketLength = 2'097'152;
inline constexpr int64_t maxPlayerNameLength = 16;

struct MCLoginInfo {
    std::string PlayerName;  // byte for byte as sent, at most 16 bytes
    std::string PlayerUUID;  // 8-4-4-4-12 lower-case hex, or empty when the client sent none
    int64_t ProtocolVersion = 0;

    bool operator==(const MCLoginInfo&) const = default;
};

// Anything that yields single bytes, or an error and no byte.
template <typename S>
concept ByteSource = requires(S& s) {
    { s.ReadByte() } -> std::same_as<Result<uint8_t>>;
};

// A cursor over bytes in memory; the end of the data is "EOF".
struct byteReader {
    Bytes data;
    int64_t pos = 0;

    Result<uint8_t> ReadByte();
    // A copy of the next n bytes, or "EOF" with nothing consumed.
    Result<std::vector<uint8_t>> ReadBytes(int64_t n);
    int64_t remaining() const;
};

// Decodes a VarInt one byte at a time. The value is not read as 32-bit signed: five bytes give
// at most 34,359,738,367, so FF FF FF FF 0F is 4,294,967,295 and never -1.
class varIntDecoder {
  public:
    enum class Step { more, complete, too_long };

    Step push(uint8_t byte);
    int64_t value() const { return value_; }

  private:
    int64_t value_ = 0;
    int count_ = 0;
};

// A read error of the source is returned unchanged; bytes taken before it stay taken.
template <ByteSource S>
Result<int64_t> ReadVarInt(S& r) {
    varIntDecoder decoder;
    for (;;) {
        Result<uint8_t> byte = r.ReadByte();
        if (!byte) return byte.error();
        switch (decoder.push(*byte)) {
            case varIntDecoder::Step::more:
                continue;
            case varIntDecoder::Step::complete:
                return decoder.value();
            case varIntDecoder::Step::too_long:
                return PacketErrc::varint_too_long;
        }
    }
}

// A VarInt byte count, then that many bytes taken as they are. A count above maxLen fails
// before any byte of the text is read.
template <ByteSource S>
Result<std::string> ReadString(S& r, int64_t maxLen) {
    Result<int64_t> length = ReadVarInt(r);
    if (!length) return length.error();
    if (*length > maxLen) return PacketErrc::string_length_out_of_range;
    std::string text;
    text.reserve(static_cast<size_t>(*length));
    for (int64_t i = 0; i < *length; ++i) {
        Result<uint8_t> byte = r.ReadByte();
        if (!byte) return byte.error();
        text.push_back(static_cast<char>(*byte));
    }
    return text;
}

// 16 bytes as 8-4-4-4-12 lower-case hex; any other length gives "".
std::string formatUUID(Bytes b);

// What the sniff yields. Which raw bytes come with a failure depends on how far it got: none
// when the first packet is unusable, the first packet when the second cannot be read, both
// otherwise.
struct InitialPackets {
    std::vector<uint8_t> raw;
    std::optional<MCLoginInfo> loginInfo;  // only for a login
    Error error;
};

class LoginSniffer {
  public:
    // Takes from the front of `input` the bytes of the two packets and no more; returns how
    // many it took. Takes nothing once finished.
    size_t feed(Bytes input);

    // The input ended before the packets were complete, the way `how` says (the reader's
    // error: end of data, a time-out, a stream failure).
    void end(const Error& how);

    bool finished() const noexcept { return stage_ == Stage::finished; }

    // The outcome; call once, when finished.
    InitialPackets take();

  private:
    enum class Stage { length, body, finished };

    void lengthByte(uint8_t byte);
    void packetComplete();
    void handshakeComplete(byteReader body);
    void secondPacketComplete(byteReader body);
    const char* packetContext() const;
    void finish(Error error, size_t rawKept, std::optional<MCLoginInfo> info = std::nullopt);

    Stage stage_ = Stage::length;
    bool second_ = false;  // reading the packet after the Handshake
    varIntDecoder length_;
    size_t bodyStart_ = 0;
    size_t bodyLength_ = 0;
    size_t firstPacketEnd_ = 0;
    int64_t protocolVersion_ = 0;
    int64_t nextState_ = 0;
    std::vector<uint8_t> taken_;
    InitialPackets outcome_;
};

// Reads the Handshake and the packet after it through `reader`. Bytes that came in behind the
// second packet stay in the reader, to be read next.
template <ByteReader R>
awaitable<InitialPackets> ReadInitialPackets(BufferedReader<R>& reader) {
    LoginSniffer sniffer;
    while (!sniffer.finished()) {
        if (reader.buffered().empty()) {
            if (Error e = co_await reader.fill()) {
                sniffer.end(e);
                break;
            }
        }
        reader.consume(sniffer.feed(reader.buffered()));
    }
    co_return sniffer.take();
}

}  // namespace zorv::shared
