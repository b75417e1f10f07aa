/*
 * Checks the low-level readers of the game's packet encoding: varints, length-prefixed strings,
 * raw bytes and UUID formatting. Each case runs a byteReader over a fixed buffer and checks both
 * the value or error and how far pos moved, so each failure is pinned to a position as well as a
 * message.
 */
#include "shared/mc_packet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv::shared {
namespace {

using V = std::vector<uint8_t>;

// Five bytes of seven bits each give 35 bits, so {0xFF, 0xFF, 0xFF, 0xFF, 0x7F} reads as 2^35 - 1
// = 34'359'738'367, not cut to 32 bits and not signed.
TEST(ReadVarInt, DecodesUpToFiveBytesWithoutSignInterpretation) {
    struct Case {
        V bytes;
        int64_t value;
        const char* error;  // "" for success
        int64_t consumed;
    } cases[] = {
        {{0x00}, 0, "", 1},
        {{0x7F, 0xAA}, 127, "", 1},
        {{0x80, 0x01}, 128, "", 2},
        {{0x85, 0x00}, 5, "", 2},  // not minimal, still accepted
        {{0xFF, 0xFF, 0x7F}, 2'097'151, "", 3},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 4'294'967'295, "", 5},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 34'359'738'367, "", 5},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0, "varint too long", 5},
        {{}, 0, "EOF", 0},
        {{0x80, 0x80}, 0, "EOF", 2},
    };
    // A sixth byte is never read: five continuation bytes stop with pos at 5. Bytes after a
    // complete value stay unread, as with 0x7F 0xAA.
    for (const auto& c : cases) {
        byteReader r{c.bytes};
        Result<int64_t> v = ReadVarInt(r);
        EXPECT_EQ(r.pos, c.consumed);
        if (*c.error) {
            ASSERT_FALSE(v.ok());
            EXPECT_EQ(v.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(v.ok()) << v.error().message();
        EXPECT_EQ(*v, c.value);
    }
    // Checks the error code as well as the message text.
    const V fiveContinuations(5, 0x80);
    byteReader tooLong{fiveContinuations};
    EXPECT_TRUE(ReadVarInt(tooLong).error().is(PacketErrc::varint_too_long));
}

// A count of 0x11 against a limit of 16 is refused after only the count byte. A count equal to the
// limit is accepted, and the text is taken byte for byte, 0xFF and NUL included.
TEST(ReadString, ChecksTheCountBeforeReadingTheText) {
    struct Case {
        V bytes;
        int64_t maxLen;
        std::string text;
        const char* error;
        int64_t consumed;
    } cases[] = {
        {{0x02, 'h', 'i', 'x'}, 16, "hi", "", 3},
        {{0x00}, 16, "", "", 1},
        {{0x03, 0xFF, 0x00, 'a'}, 3, std::string("\xFF\0a", 3), "", 4},
        {{0x11, 'a'}, 16, "", "string length out of range", 1},
        {{0x03, 'a'}, 16, "", "EOF", 2},
        {{0x80}, 16, "", "EOF", 1},
    };
    for (const auto& c : cases) {
        byteReader r{c.bytes};
        Result<std::string> s = ReadString(r, c.maxLen);
        EXPECT_EQ(r.pos, c.consumed);
        if (*c.error) {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(*s, c.text);
    }
}

// A failed ReadBytes leaves pos where it was, so the last byte is still there for ReadByte.
TEST(ByteReader, ReadBytesTakesAllOrNothing) {
    V data{1, 2, 3};
    byteReader r{data};
    EXPECT_EQ(*r.ReadBytes(2), (V{1, 2}));
    EXPECT_TRUE(r.ReadBytes(2).error().is(Errc::eof));
    EXPECT_EQ(r.pos, 2);
    EXPECT_EQ(*r.ReadByte(), 3);
    EXPECT_TRUE(r.ReadByte().error().is(Errc::eof));
    EXPECT_EQ(r.pos, 3);
}

TEST(FormatUUID, PrintsSixteenBytesAsEightFourFourFourTwelve) {
    V bytes;
    for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<uint8_t>(i * 0x11));
    EXPECT_EQ(formatUUID(bytes), "00112233-4455-6677-8899-aabbccddeeff");
    // Any length other than 16 gives an empty string rather than an error.
    EXPECT_EQ(formatUUID(V(15)), "");
    EXPECT_EQ(formatUUID(V(17)), "");
}

}  // namespace
}  // namespace zorv::shared
