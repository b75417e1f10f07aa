/*
 * Builds game packets as raw bytes: putVarInt writes the variable-length integers, packet adds the
 * id and a length prefix to a payload, and handshake, loginStart and statusRequest fill in the
 * payloads. concat joins packets so they can be sent in one write.
 */
#pragma once
// Game packets as a game client sends them, for tests.

#include <cstdint>
#include <string>
#include <vector>

namespace zorv::test {

// Emits 7 bits at a time, lowest first, and sets the high bit when more bytes follow, so 300
// becomes 0xAC 0x02 and 0 becomes a single 0x00.
inline void putVarInt(std::vector<uint8_t>& out, uint32_t value) {
    do {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value) byte |= 0x80;
        out.push_back(byte);
    } while (value);
}

// The length prefix counts the id and the payload but not itself, so statusRequest gives 0x01
// 0x00.
inline std::vector<uint8_t> packet(uint32_t id, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> body;
    putVarInt(body, id);
    body.insert(body.end(), payload.begin(), payload.end());
    std::vector<uint8_t> out;
    putVarInt(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline std::vector<uint8_t> handshake(uint32_t protocol, const std::string& host, uint16_t port,
                                      uint32_t nextState) {
    std::vector<uint8_t> p;
    putVarInt(p, protocol);
    putVarInt(p, static_cast<uint32_t>(host.size()));
    p.insert(p.end(), host.begin(), host.end());
    // The port goes high byte first, so 25565 (0x63DD) is written as 0x63 0xDD.
    p.push_back(static_cast<uint8_t>(port >> 8));
    p.push_back(static_cast<uint8_t>(port));
    putVarInt(p, nextState);
    return packet(0, p);
}

// A Login Start of protocol 764 and later: the name, then the 16-byte UUID.
inline std::vector<uint8_t> loginStart(const std::string& name, const std::vector<uint8_t>& uuid) {
    std::vector<uint8_t> p;
    putVarInt(p, static_cast<uint32_t>(name.size()));
    p.insert(p.end(), name.begin(), name.end());
    p.insert(p.end(), uuid.begin(), uuid.end());
    return packet(0, p);
}

inline std::vector<uint8_t> statusRequest() {
    return packet(0, {});
}

// a is taken by value, so the caller's vector is left as it was.
inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace zorv::test
