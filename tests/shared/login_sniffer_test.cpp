/*
 * Checks how LoginSniffer and ReadInitialPackets take apart the first two packets of a game
 * connection: the Handshake, then a Login Start or whatever follows a status Handshake. Small
 * builders assemble packets byte by byte, and sniff() feeds them to a fresh sniffer in slices,
 * ending the input with a chosen error when the sniffer still wants more. Each outcome is judged
 * by its error text or code, the raw bytes kept, the bytes taken, and the parsed name, UUID and
 * protocol. Real client captures from a tab-separated file back the hand-built cases and are
 * re-fed cut at every offset, showing the result does not depend on how bytes arrive.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shared/config.hpp"
#include "shared/mc_packet.hpp"
#include "support/scripted_io.hpp"

namespace zorv::shared {
namespace {

using V = std::vector<uint8_t>;

// Takes the left side by value so the builders below chain with +, e.g. V{0x00} + text("x") gives
// {0x00, 0x01, 'x'}.
V operator+(V a, const V& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Emits seven bits per byte, low bits first, with 0x80 set on every byte but the last. So 300
// gives {0xAC, 0x02}, and 0 still gives the single byte {0x00}.
V varInt(uint64_t value) {
    V out;
    do {
        auto low = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
        out.push_back(value ? low | 0x80 : low);
    } while (value);
    return out;
}

// A varint byte count, then the bytes, with no limit applied, so tests can build names longer than
// the sniffer accepts.
V text(const std::string& s) {
    return varInt(s.size()) + V(s.begin(), s.end());
}

// Prefixes the body with its length as a varint, the framing every packet below uses.
V packet(const V& body) {
    return varInt(body.size()) + body;
}

// Packet id 0x00, the protocol version, the address "localhost", the port bytes 0x63 0xDD (25565
// big-endian), then the next state. handshake(765, 2) comes to 17 bytes: a length byte 16, then a
// 16-byte body.
V handshake(int64_t protocol, int64_t nextState) {
    return packet(V{0x00} + varInt(static_cast<uint64_t>(protocol)) + text("localhost") +
                  V{0x63, 0xDD} + varInt(static_cast<uint64_t>(nextState)));
}

// `after` is appended inside the packet, after the name, where the UUID test places its
// version-dependent UUID and signature fields.
V loginStart(const std::string& name, const V& after = {}) {
    return packet(V{0x00} + text(name) + after);
}

// Length 1 and packet id 0x00, with no fields.
const V statusRequest{0x01, 0x00};

// The bytes 0x00, 0x11 ... 0xFF, which format as uuidText below.
V uuidBytes() {
    V b;
    for (int i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>(i * 0x11));
    return b;
}
const char* const uuidText = "00112233-4455-6677-8899-aabbccddeeff";

// Reads two hex digits per byte; a lone trailing digit is dropped, and a non-hex pair makes
// std::stoi throw.
V fromHex(const std::string& hex) {
    V out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// `taken` sums what feed() reported consuming across all slices.
struct Sniffed {
    InitialPackets result;
    size_t taken = 0;
};

// Feeds `input` cut at the given offsets; when the sniffer still wants more, the input ends
// the way `end` says.
Sniffed sniff(const V& input, const std::vector<size_t>& cuts = {}, Error end = Errc::eof) {
    LoginSniffer sniffer;
    Sniffed out;
    size_t from = 0;
    // Each cut is an end offset. Appending the input size makes the last slice run to the end, and
    // a cut at 0 gives an empty first slice.
    std::vector<size_t> bounds = cuts;
    bounds.push_back(input.size());
    for (size_t to : bounds) {
        // A finished sniffer may take less than it is offered; the bytes it leaves belong to
        // whatever follows the two packets.
        size_t n = sniffer.feed(Bytes(input).subspan(from, to - from));
        EXPECT_LE(n, to - from);
        out.taken += n;
        if (sniffer.finished()) break;
        EXPECT_EQ(n, to - from) << "an unfinished sniffer takes all it is given";
        from = to;
    }
    // Only a sniffer still waiting is told how the input ended.
    if (!sniffer.finished()) sniffer.end(end);
    out.result = sniffer.take();
    return out;
}

// Prints every part of an outcome, so a failure shows more than the one field compared, and two
// outcomes can be compared as one string.
std::string describe(const InitialPackets& r) {
    std::ostringstream s;
    s << "error=" << r.error.message() << " raw=" << r.raw.size();
    if (r.loginInfo) {
        s << " name=" << r.loginInfo->PlayerName << " uuid=" << r.loginInfo->PlayerUUID
          << " protocol=" << r.loginInfo->ProtocolVersion;
    }
    return s.str();
}

// Which raw bytes come with an outcome depends on how far the sniff got; the three tables below
// are the three answers: none, the first packet only, both packets.
TEST(LoginSniffer, FirstPacketFailuresReturnNoRawBytes) {
    // Every case stops before a whole first packet is read. {0x80} is a length varint cut short;
    // 0x00 0x00 claims length 0; varInt(2'097'153) is one past the largest length accepted.
    // packet({0xAB, 0x03}) holds the two-byte id 0x2B + (3 << 7) = 427, printed as 0x1ab.
    struct Case {
        V input;
        Error end;
        const char* error;
    } cases[] = {
        {{}, Errc::eof, "read handshake packet: EOF"},
        {{}, Errc::timeout, "read handshake packet: i/o deadline reached"},
        {{0x80}, Errc::eof, "read handshake packet: EOF"},
        {V(5, 0x80) + V{0x00}, Errc::eof, "read handshake packet: varint too long"},
        {{0x00, 0x00}, Errc::eof, "read handshake packet: invalid packet length: 0"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
         Errc::eof,
         "read handshake packet: invalid packet length: 4294967295"},
        {varInt(2'097'153), Errc::eof, "read handshake packet: invalid packet length: 2097153"},
        {{0x05}, Errc::eof, "read handshake packet: read packet body: EOF"},
        {{0x05, 0x00, 0x01}, Errc::eof, "read handshake packet: read packet body: unexpected EOF"},
        {{0x05, 0x00},
         Errc::timeout,
         "read handshake packet: read packet body: i/o deadline reached"},
        {{0x05},
         Errc::closed,
         "read handshake packet: read packet body: use of closed network connection"},
        {V{0x01, 0x80} + loginStart("x"), Errc::eof, "read handshake packet: read packet id: EOF"},
        {packet({0x01, 0x00}) + loginStart("x"), Errc::eof,
         "expected handshake packet, got id=0x01"},
        {packet({0xAB, 0x03}), Errc::eof, "expected handshake packet, got id=0x1ab"},
    };
    // raw stays empty in all these cases, even where part of a packet was already consumed.
    for (const auto& c : cases) {
        InitialPackets r = sniff(c.input, {}, c.end).result;
        EXPECT_EQ(r.error.message(), c.error);
        EXPECT_EQ(r.raw, V{}) << c.error;
        EXPECT_FALSE(r.loginInfo) << c.error;
    }
}

TEST(LoginSniffer, SecondPacketFailuresReturnTheFirstPacket) {
    const V login = handshake(765, 2);
    const V status = handshake(765, 1);
    // `rest` follows a whole first packet. Five 0xFF bytes are a varint that never ends; {0x06}
    // announces six body bytes that never come; {0x01, 0x80} is a one-byte body whose id varint is
    // cut.
    struct Case {
        V first;
        V rest;
        Error end;
        const char* error;
    } cases[] = {
        {login, {}, Errc::eof, "read second packet: EOF"},
        {status, {}, Errc::timeout, "read second packet: i/o deadline reached"},
        {login, V(5, 0xFF), Errc::eof, "read second packet: varint too long"},
        {login, {0x00}, Errc::eof, "read second packet: invalid packet length: 0"},
        {login, {0x06}, Errc::eof, "read second packet: read packet body: EOF"},
        {login, {0x06, 0x00}, Errc::eof, "read second packet: read packet body: unexpected EOF"},
        {status, {0x01, 0x80}, Errc::eof, "read second packet: read packet id: EOF"},
    };
    for (const auto& c : cases) {
        InitialPackets r = sniff(c.first + c.rest, {}, c.end).result;
        EXPECT_EQ(r.error.message(), c.error);
        EXPECT_EQ(r.raw, c.first) << c.error;
        EXPECT_FALSE(r.loginInfo) << c.error;
    }
}

TEST(LoginSniffer, BothPacketsReadReturnBoth) {
    const V login = handshake(765, 2);
    const V status = handshake(765, 1);
    // A status Handshake padded with 0xAA to 2'097'152 bytes, the largest packet length accepted,
    // since varInt(2'097'153) is refused above.
    V largest = V{0x00, 0x01} + text("h") + V{0x00, 0x00, 0x01};  // a status Handshake
    largest.resize(2'097'152, 0xAA);
    using Info = std::optional<MCLoginInfo>;
    // Errors found inside a complete second packet still return both packets as raw. A name of 17
    // letters is refused and 16 accepted; the 0xF8 0x05 version is 0x78 + (5 << 7) = 760. In
    // {0x00, 0x2F, 0x7F, 'a', 0x01} the address claims 127 bytes but only two remain, so the next
    // state goes unread. The last case writes 16 as {0x90, 0x00} and 6 as {0x86, 0x80, 0x00}.
    struct Case {
        V first;
        V second;
        const char* error;
        Info info;
    } cases[] = {
        {status, statusRequest, "", {}},
        {status, packet({0x07}), "", {}},  // a ping's second packet is not looked at
        {packet(largest), statusRequest, "", {}},
        {login, packet({0x01, 0x01, 'x'}), "expected login start packet, got id=0x01", {}},
        {login,
         loginStart(std::string(17, 'n')),
         "read player name: string length out of range",
         {}},
        {login, packet({0x00}), "read player name: EOF", {}},
        {login, packet({0x00, 0x04, 'a'}), "read player name: EOF", {}},
        {login, packet(V{0x00} + V(5, 0x80)), "read player name: varint too long", {}},
        {login, loginStart("Sixteen_Letters_"), "", MCLoginInfo{"Sixteen_Letters_", "", 765}},
        {login, loginStart(""), "", MCLoginInfo{"", "", 765}},
        {login, loginStart("Steve", uuidBytes()), "", MCLoginInfo{"Steve", uuidText, 765}},
        // The transfer state counts as a login.
        {handshake(766, 3), loginStart("T"), "", MCLoginInfo{"T", "", 766}},
        // A Handshake that stops after the protocol version has next state 0: a login.
        {packet({0x00, 0xF8, 0x05}), loginStart("P"), "", MCLoginInfo{"P", "", 760}},
        // An address running past the end hides the next state: a login again.
        {packet({0x00, 0x2F, 0x7F, 'a', 0x01}), loginStart("Q"), "", MCLoginInfo{"Q", "", 47}},
        // Non-minimal length prefixes travel byte for byte.
        {V{0x90, 0x00} + V(login.begin() + 1, login.end()),
         V{0x86, 0x80, 0x00, 0x00, 0x04, 'A', 'l', 'e', 'x'}, "", MCLoginInfo{"Alex", "", 765}},
    };
    for (const auto& c : cases) {
        // The extra 0x01 after the two packets must never be taken.
        Sniffed got = sniff(c.first + c.second + V{0x01});
        EXPECT_EQ(got.result.error.message(), c.error) << describe(got.result);
        EXPECT_EQ(got.result.raw, c.first + c.second) << c.error;
        EXPECT_EQ(got.taken, c.first.size() + c.second.size()) << c.error;
        EXPECT_EQ(got.result.loginInfo, c.info) << describe(got.result);
    }
}

// Callers tell failures apart by code, through every layer of context.
TEST(LoginSniffer, FailsAsSoonAsTheBytesProveIt) {
    // `taken` marks where the verdict falls. {0x00, 0x05} fails after its length byte 0, and
    // varInt(2'097'153) after its four bytes {0x81, 0x80, 0x80, 0x01}. The 17-letter name fails
    // only after its whole 20-byte packet (length byte 0x13, then 19 body bytes), since the body
    // is read before its fields are parsed.
    struct Case {
        V input;
        size_t taken;
        PacketErrc code;
    } cases[] = {
        {V(5, 0x80) + V{0x00}, 5, PacketErrc::varint_too_long},
        {V{0x00, 0x05}, 1, PacketErrc::invalid_packet_length},
        {varInt(2'097'153) + V{0x00}, 4, PacketErrc::invalid_packet_length},
        {packet({0x01}) + V{0x00}, 2, PacketErrc::unexpected_handshake_id},
        {handshake(765, 2) + packet({0x02}), handshake(765, 2).size() + 2,
         PacketErrc::unexpected_login_start_id},
        {handshake(765, 2) + loginStart(std::string(17, 'n')) + V{0x00},
         handshake(765, 2).size() + 20, PacketErrc::string_length_out_of_range},
    };
    for (const auto& c : cases) {
        LoginSniffer sniffer;
        // The trailing bytes in each input show the sniffer stops at the deciding byte rather than
        // taking all it is given.
        EXPECT_EQ(sniffer.feed(c.input), c.taken);
        EXPECT_TRUE(sniffer.finished());
        // A finished sniffer takes nothing more, whatever it is fed.
        EXPECT_EQ(sniffer.feed(c.input), 0u);
        // is() matches the code beneath the context prefixes that message() shows.
        EXPECT_TRUE(sniffer.take().error.is(c.code));
    }
}

TEST(LoginSniffer, ReadsTheUUIDAsTheProtocolVersionLaysItOut) {
    // At 764 and 769 the 16 UUID bytes follow the name directly, and a byte beyond them is
    // ignored. At 761 to 763 a leading 0x01 or 0x00 says whether they follow; at 760 an optional
    // signature block comes first; 759 and 47 report none. In every case here a short or misplaced
    // UUID gives an empty string, not an error.
    const V uuid = uuidBytes();
    // A present signature: flag 0x01, eight bytes, then a key and a signature, each with a varint
    // length (3 and 2 here).
    const V signature = V{0x01} + V(8, 0x11) + varInt(3) + V{1, 2, 3} + varInt(2) + V{4, 5};
    struct Case {
        int64_t protocol;
        V afterName;
        const char* uuid;
    } cases[] = {
        {769, uuid, uuidText},
        {764, uuid + V{0x99}, uuidText},
        {764, V(uuid.begin(), uuid.end() - 1), ""},
        {763, V{0x00} + uuid, ""},
        {761, V{0x01} + uuid, uuidText},
        {762, V{0x01} + V(uuid.begin(), uuid.end() - 1), ""},
        {760, V{0x00, 0x01} + uuid, uuidText},
        {760, signature + V{0x01} + uuid, uuidText},
        {760, signature + V{0x00}, ""},
        {760, V{0x01} + V(8, 0x11) + varInt(300) + V{1, 2}, ""},  // key runs past the end
        {760, V{0x01} + uuid, ""},  // a UUID where signature data belongs
        {759, V{0x00} + uuid, ""},
        {47, uuid, ""},
    };
    for (const auto& c : cases) {
        InitialPackets r = sniff(handshake(c.protocol, 2) + loginStart("Name", c.afterName)).result;
        ASSERT_TRUE(r.loginInfo) << c.protocol << " " << describe(r);
        EXPECT_EQ(r.loginInfo->PlayerUUID, c.uuid) << c.protocol;
        EXPECT_EQ(r.loginInfo->PlayerName, "Name");
        EXPECT_EQ(r.loginInfo->ProtocolVersion, c.protocol);
        EXPECT_FALSE(r.error);
    }
}

// The captures: the first two packets of real game clients, with the name and UUID expected.
struct Capture {
    std::string version;
    int64_t protocol = 0;
    bool login = false;
    V first;
    V second;
    std::string name;
    std::string uuid;
};

// Reads from the directory in ZORV_TESTDATA, or tests/data when that is unset. Blank lines, lines
// starting with '#' and the first remaining line (the header) are skipped.
std::vector<Capture> loadCaptures() {
    const char* dir = std::getenv("ZORV_TESTDATA");
    std::ifstream file(std::string(dir ? dir : "tests/data") + "/game-login-captures.tsv");
    std::vector<Capture> rows;
    std::string line;
    bool header = true;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (std::exchange(header, false)) continue;
        std::vector<std::string> cols;
        std::stringstream fields(line);
        for (std::string col; std::getline(fields, col, '\t');) cols.push_back(col);
        // Rows with fewer than seven fields read the missing ones as empty strings.
        cols.resize(7);
        // Columns in order: version, protocol, "login" or anything else for status, first and
        // second packet in hex, name, UUID; a non-numeric protocol makes std::stoll throw.
        rows.push_back({cols[0], std::stoll(cols[1]), cols[2] == "login", fromHex(cols[3]),
                        fromHex(cols[4]), cols[5], cols[6]});
    }
    return rows;
}

TEST(LoginSniffer, ReportsRealClientsOfEveryVersion) {
    std::vector<Capture> captures = loadCaptures();
    // A missing file yields no rows, and the count turns that into a failure instead of a loop
    // with nothing to check.
    ASSERT_EQ(captures.size(), 14u);
    for (const auto& c : captures) {
        SCOPED_TRACE(c.version + (c.login ? " login" : " status"));
        // Bytes after the two packets must stay untaken, whatever they are.
        V trailing{0x09, 0x01, 0x02};
        Sniffed got = sniff(c.first + c.second + trailing);
        EXPECT_FALSE(got.result.error) << describe(got.result);
        EXPECT_EQ(got.result.raw, c.first + c.second);
        EXPECT_EQ(got.taken, c.first.size() + c.second.size());
        if (!c.login) {
            EXPECT_FALSE(got.result.loginInfo);
            continue;
        }
        EXPECT_EQ(got.result.loginInfo, (MCLoginInfo{c.name, c.uuid, c.protocol}));
    }
}

TEST(LoginSniffer, GivesTheSameResultHoweverTheInputIsCut) {
    // Each input is paired with how it ends, and its result when fed whole is the reference.
    std::vector<std::pair<V, Error>> inputs;
    for (const auto& c : loadCaptures())
        inputs.emplace_back(c.first + c.second + V{0x42}, Errc::eof);
    const V login = handshake(760, 2);
    // A second packet announcing six body bytes but supplying two, ended once by EOF and once by a
    // timeout.
    inputs.emplace_back(login + V{0x06, 0x00, 0x04}, Errc::eof);
    inputs.emplace_back(login + V{0x06, 0x00, 0x04}, Errc::timeout);
    inputs.emplace_back(V{0x90, 0x00} + V(login.begin() + 1, login.end()) + loginStart("Cut"),
                        Errc::eof);
    inputs.emplace_back(login + loginStart(std::string(17, 'x')), Errc::eof);
    // Four varint bytes that all continue, so the length never completes.
    inputs.emplace_back(V(4, 0xFF), Errc::eof);
    for (const auto& [input, end] : inputs) {
        Sniffed whole = sniff(input, {}, end);
        // Two kinds of cutting: after every single byte, and at each single offset from 0 (an
        // empty first slice) to the full size (an empty last slice).
        std::vector<size_t> everyByte;
        for (size_t k = 1; k < input.size(); ++k) everyByte.push_back(k);
        std::vector<std::vector<size_t>> cuttings{everyByte};
        for (size_t k = 0; k <= input.size(); ++k) cuttings.push_back({k});
        for (const auto& cuts : cuttings) {
            Sniffed piecewise = sniff(input, cuts, end);
            EXPECT_EQ(describe(piecewise.result), describe(whole.result));
            EXPECT_EQ(piecewise.result.raw, whole.result.raw);
            EXPECT_EQ(piecewise.taken, whole.taken);
        }
    }
}

// Reads what the buffered reader still holds and what the source still has, all in one run: under
// Wine every run of an io_context costs calls into the Wine server.
V drain(BufferedReader<ScriptedReader>& reader) {
    // The first read error ends the loop; that error is dropped and the bytes gathered so far are
    // returned.
    return run([&]() -> awaitable<V> {
        V rest;
        for (;;) {
            V chunk(1000);
            Result<size_t> n = co_await reader.read_some(chunk);
            if (!n) co_return rest;
            rest.insert(rest.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
        }
    }());
}

TEST(ReadInitialPackets, LeavesWhatFollowsTheSecondPacketInTheReaderInOrder) {
    V big = uuidBytes();
    big.resize(100'000, 0x5A);  // game data far larger than the buffer
    const V sniffed = handshake(769, 2) + loginStart("Steve", uuidBytes());
    // After the two sniffed packets come a 3-byte packet and 100'000 bytes, all of which the sniff
    // must leave unread and in order.
    const V input = sniffed + V{0x03, 0x01, 0x02, 0x03} + big;
    // A capacity of 3 holds less than one packet. Source pieces of 1 byte, 5 bytes or the whole
    // input vary how the reads split.
    for (size_t capacity : {size_t{3}, PeekBufferSize}) {
        for (size_t piece : {size_t{1}, size_t{5}, input.size()}) {
            SCOPED_TRACE(std::to_string(capacity) + "/" + std::to_string(piece));
            ScriptedReader source;
            for (size_t at = 0; at < input.size(); at += piece) {
                auto from = input.begin() + static_cast<std::ptrdiff_t>(at);
                source.pieces.emplace_back(
                    from, from + static_cast<std::ptrdiff_t>(std::min(piece, input.size() - at)));
            }
            BufferedReader reader(source, capacity);
            InitialPackets r = run(ReadInitialPackets(reader));
            EXPECT_FALSE(r.error) << describe(r);
            EXPECT_EQ(r.raw, sniffed);
            EXPECT_EQ(r.loginInfo, (MCLoginInfo{"Steve", uuidText, 769}));
            // drain returns the buffered leftovers and the unread source together, which must
            // equal the input from the end of the second packet on.
            EXPECT_EQ(drain(reader),
                      V(input.begin() + static_cast<std::ptrdiff_t>(sniffed.size()), input.end()));
        }
    }
}

TEST(ReadInitialPackets, ReportsHowTheStreamEnded) {
    const V status = handshake(765, 1);
    // The status Handshake arrives whole, then a length byte 1 with no body, then the source fails
    // with a timeout.
    ScriptedReader source{{status, {0x01}}, Errc::timeout};
    BufferedReader reader(source, PeekBufferSize);
    InitialPackets r = run(ReadInitialPackets(reader));
    EXPECT_EQ(r.error.message(), "read second packet: read packet body: i/o deadline reached");
    // The timeout can still be told apart through the added context.
    EXPECT_TRUE(r.error.timeout());
    EXPECT_EQ(r.raw, status);
    EXPECT_FALSE(r.loginInfo);
}

}  // namespace
}  // namespace zorv::shared
