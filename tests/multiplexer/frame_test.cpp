/*
 * Checks the multiplexer's 12-byte frame header against fixed wire bytes in both directions,
 * checks its one-line text form, and checks the order in which settings validation reports its
 * rules. Each header case is encoded and compared byte for byte with a hex string, then decoded
 * back to an equal header, so encode and decode are tested as a pair.
 */
#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "multiplexer/errors.hpp"
#include "multiplexer/frame.hpp"
#include "multiplexer/settings.hpp"

namespace zorv::mux::detail {
namespace {

// The bytes show the layout: one byte of version, one of type, two of flags, four of stream id and
// four of length, all big-endian. 786432 is 0x000C0000, which is why the first two cases end in 00
// 0C 00 00.
TEST(FrameHeader, EncodesTheFramesOfTheWireFormat) {
    struct Case {
        FrameHeader header;
        const char* bytes;
    } cases[] = {
        {FrameHeader::make(FrameType::window_update, flag::syn, 1, 786432),
         "00 01 00 01 00 00 00 01 00 0C 00 00"},
        {FrameHeader::make(FrameType::window_update, flag::ack, 2, 786432),
         "00 01 00 02 00 00 00 02 00 0C 00 00"},
        {FrameHeader::make(FrameType::window_update, flag::fin, 1, 0),
         "00 01 00 04 00 00 00 01 00 00 00 00"},
        {FrameHeader::make(FrameType::window_update, flag::rst, 4, 0),
         "00 01 00 08 00 00 00 04 00 00 00 00"},
        {FrameHeader::make(FrameType::ping, flag::syn, 0, 0),
         "00 02 00 01 00 00 00 00 00 00 00 00"},
        {FrameHeader::make(FrameType::ping, flag::ack, 0, 7),
         "00 02 00 02 00 00 00 00 00 00 00 07"},
        {FrameHeader::make(FrameType::go_away, 0, 0, 1), "00 03 00 00 00 00 00 00 00 00 00 01"},
        {{0xFF, 0xEE, 0xABCD, 0x89ABCDEF, 0xFEDCBA98}, "FF EE AB CD 89 AB CD EF FE DC BA 98"},
    };
    // The last case gives every byte a distinct value, so a swapped or misplaced field fails
    // either the byte comparison or the round trip.
    for (const auto& c : cases) {
        auto encoded = c.header.encode();
        EXPECT_EQ(ByteVector(encoded.begin(), encoded.end()), hex(c.bytes)) << c.bytes;
        EXPECT_EQ(FrameHeader::decode(encoded), c.header) << c.bytes;
    }
}

TEST(FrameHeader, DescribesItselfAsTheConsoleShowsIt) {
    EXPECT_EQ(FrameHeader::make(FrameType::window_update, flag::fin, 4, 0).describe(),
              "Vsn:0 Type:1 Flags:4 StreamID:4 Length:0");
    EXPECT_EQ((FrameHeader{1, 9, 65535, 4294967295u, 12}.describe()),
              "Vsn:1 Type:9 Flags:65535 StreamID:4294967295 Length:12");
}

TEST(Settings, AreCheckedInOrder) {
    struct Case {
        int backlog;
        Duration interval;
        uint32_t window;
        const char* error;  // "" when usable
    } cases[] = {
        {256, 10s, 1 << 20, ""},
        {1, 1ns, 262144, ""},
        {0, 0s, 0, "backlog must be positive"},
        {-1, 10s, 1 << 20, "backlog must be positive"},
        {256, 0s, 0, "keep-alive interval must be positive"},
        {256, 10s, 262143, "MaxStreamWindowSize must be larger than 262144"},
    };
    for (const auto& c : cases) {
        Settings s;
        s.accept_backlog = c.backlog;
        s.keepalive_interval = c.interval;
        s.max_stream_window = c.window;
        // Each case sets only the three fields under test. A broken earlier rule hides the later
        // ones, so the {0, 0s, 0} row reports only the backlog.
        Error e = check(s);
        EXPECT_EQ(e.message(), c.error);
    }
    // Designated initialization leaves the backlog and interval at their defaults, which pass, so
    // the window rule is the one reported; here it is checked by error code rather than by text.
    EXPECT_TRUE(check(Settings{.max_stream_window = 1}).is(MuxErrc::stream_window_too_small));
}

}  // namespace
}  // namespace zorv::mux::detail
