/*
 * Checks the relay's own framing and its two structured payloads. A frame is a one-byte type, a
 * four-byte big-endian payload length, then the payload. encodeFrame and decodeFrameHeader are
 * checked byte for byte, and ReadFrame and WriteFrame run over a scripted reader and a recording
 * writer. HandshakeRequest and PortAssignment are checked both ways: Marshal against fixed bytes,
 * Unmarshal against truncated and edge layouts. Size limits are held on both the sending and the
 * reading side.
 */
#include "shared/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scripted_io.hpp"

namespace zorv::shared {
namespace {

using V = std::vector<uint8_t>;

// Records a failed encode as a test failure and returns an empty vector, so the comparison that
// follows fails too.
V encoded(const Frame& frame) {
    Result<V> bytes = encodeFrame(frame);
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? *bytes : V{};
}

TEST(Frame, EncodesTypeBigEndianLengthAndPayload) {
    EXPECT_EQ(encoded(Frame{MsgHeartbeat}), (V{0x03, 0, 0, 0, 0}));
    EXPECT_EQ(encoded(Frame{MsgClose}), (V{0x05, 0, 0, 0, 0}));
    // A payload of 0x010203 = 66'051 bytes shows the length written high byte first, right after
    // the type 0x02.
    V big = encoded({MsgPortAssign, V(0x010203, 7)});
    EXPECT_EQ(big.size(), frameHeaderSize + 0x010203);
    EXPECT_EQ(V(big.begin(), big.begin() + 6), (V{0x02, 0x00, 0x01, 0x02, 0x03, 7}));
    // A frame no reader would accept is refused here too, never sent with a cut length.
    const Frame oversized{MsgHandshake, V(maxFramePayload + 1)};
    EXPECT_TRUE(encodeFrame(oversized).error().is(ProtocolErrc::frame_too_large));
}

// The payload is a two-byte big-endian token length, the token, then the port 25565 as 0x63 0xDD.
// An empty token gives the 4-byte payload 00 00 63 DD, and the frame adds its 5-byte header.
TEST(Frame, HandshakeFramesAreByteExact) {
    struct Case {
        std::string token;
        V frame;
    } cases[] = {
        {"", {0x01, 0, 0, 0, 0x04, 0x00, 0x00, 0x63, 0xDD}},
        {"ab", {0x01, 0, 0, 0, 0x06, 0x00, 0x02, 'a', 'b', 0x63, 0xDD}},
    };
    for (const auto& c : cases) {
        Result<V> payload = HandshakeRequest{c.token, 25565}.Marshal();
        ASSERT_TRUE(payload.ok());
        EXPECT_EQ(encoded(Frame{MsgHandshake, *payload}), c.frame) << c.token;
    }
    // 65535 is the largest count two bytes hold: 2 + 65535 + 2 = 65539 bytes, prefixed 0xFF 0xFF.
    // One more character is refused rather than wrapped.
    V longest = *HandshakeRequest{std::string(65535, 'x'), 25565}.Marshal();
    EXPECT_EQ(longest.size(), 65539u);
    EXPECT_EQ(V(longest.begin(), longest.begin() + 2), (V{0xFF, 0xFF}));
    Result<V> tooLong = HandshakeRequest{std::string(65536, 'x'), 25565}.Marshal();
    ASSERT_FALSE(tooLong.ok());
    EXPECT_TRUE(tooLong.error().is(ProtocolErrc::token_too_long));
}

TEST(Frame, HandshakeIsReadBackByTheServerSide) {
    // The last token is non-ASCII, so multi-byte text must come back unchanged.
    for (const std::string token : {"", "s3cret", "토큰"}) {
        Result<HandshakeRequest> back =
            UnmarshalHandshakeRequest(*HandshakeRequest{token, 25565}.Marshal());
        ASSERT_TRUE(back.ok()) << token;
        EXPECT_EQ(back->Token, token);
        EXPECT_EQ(back->ServerPort, 25565);
    }
    // An empty payload, one cut inside the length and one cut inside the port all give the same
    // message.
    for (const V& cut : {V{}, V{0x00}, V{0x00, 0x02, 'a', 'b', 0x63}}) {
        Result<HandshakeRequest> bad = UnmarshalHandshakeRequest(cut);
        ASSERT_FALSE(bad.ok());
        EXPECT_EQ(bad.error().message(), "handshake payload truncated");
    }
}

// 0x00100000 = 1'048'576 is the largest length accepted and 0x00100001 is refused; the header
// alone decides, before any payload exists.
TEST(Frame, HeaderLengthIsCheckedBeforeAnyPayload) {
    struct Case {
        std::array<uint8_t, 5> header;
        uint32_t length;  // 0 with an error
        const char* error;
    } cases[] = {
        {{0x04, 0, 0, 0, 0}, 0, ""},
        {{0x02, 0x00, 0x10, 0x00, 0x00}, 1'048'576, ""},
        {{0x02, 0x00, 0x10, 0x00, 0x01}, 0, "frame too large"},
        {{0x02, 0xFF, 0xFF, 0xFF, 0xFF}, 0, "frame too large"},
    };
    for (const auto& c : cases) {
        Result<FrameHeader> header = decodeFrameHeader(c.header);
        if (*c.error) {
            ASSERT_FALSE(header.ok());
            EXPECT_EQ(header.error().message(), c.error);
            EXPECT_TRUE(header.error().is(ProtocolErrc::frame_too_large));
            continue;
        }
        ASSERT_TRUE(header.ok());
        EXPECT_EQ(header->type, c.header[0]);
        EXPECT_EQ(header->length, c.length);
    }
}

// The layout: a two-byte port (0x639C = 25500, 0x0050 = 80), a flag byte, then server_ip and
// message, each with a two-byte length, so 7 bytes is the minimum. A flag of 0x02 decodes as false
// like 0x00, bytes after the message are ignored, and the text is not checked as UTF-8.
TEST(PortAssignment, DecodesEveryLayoutEdge) {
    struct Case {
        V data;
        const char* error;  // "" for success
        PortAssignment want;
    } cases[] = {
        {{0x63, 0x9C, 0x01, 0x00}, "port assignment payload too short", {}},
        {{0x63, 0x9C, 0x01, 0x00, 0x00}, "port assignment payload truncated at server_ip", {}},
        {{0x63, 0x9C, 0x01, 0x00, 0x00, 0x00, 0x00}, "", {25500, true, "", ""}},
        {{0x63, 0x9C, 0x01, 0xFF, 0xFF, 1, 2, 3, 4, 5},
         "port assignment payload truncated at server_ip",
         {}},
        {{0x63, 0x9C, 0x01, 0x00, 0x01, 'h', 0x00},
         "port assignment payload truncated at server_ip",
         {}},
        {{0x63, 0x9C, 0x00, 0x00, 0x01, 'h', 0x00, 0x03, 'n', 'o'},
         "port assignment payload truncated at message",
         {}},
        {{0x63, 0x9C, 0x02, 0x00, 0x01, 'h', 0x00, 0x02, 'n', 'o', 0xEE, 0xEE},
         "",
         {25500, false, "h", "no"}},
        {{0x00, 0x50, 0x00, 0x00, 0x02, 0xC3, 0xA9, 0x00, 0x01, 0xFF},
         "",
         {80, false, "\xC3\xA9", "\xFF"}},
    };
    for (const auto& c : cases) {
        Result<PortAssignment> pa = UnmarshalPortAssignment(c.data);
        if (*c.error) {
            ASSERT_FALSE(pa.ok()) << c.error;
            EXPECT_EQ(pa.error().message(), c.error);
            // Every failure here shares the category of port_assignment_too_short, so one category
            // check covers them all.
            EXPECT_EQ(&pa.error().code().category(),
                      &make_error_code(ProtocolErrc::port_assignment_too_short).category());
            continue;
        }
        ASSERT_TRUE(pa.ok()) << pa.error().message();
        EXPECT_EQ(*pa, c.want);
    }
}

TEST(PortAssignment, MarshalIsWhatUnmarshalReads) {
    PortAssignment cases[] = {
        {25500, true, "relay.example.net", ""},
        {25599, false, "", "no free port"},
        {0, true, std::string(65535, 'a'), std::string(65535, 'b')},
    };
    for (const auto& pa : cases) {
        Result<V> bytes = pa.Marshal();
        ASSERT_TRUE(bytes.ok());
        // The 7 fixed bytes are the 2-byte port, the flag byte and the two 2-byte length fields.
        EXPECT_EQ(bytes->size(), 7 + pa.ServerIP.size() + pa.Message.size());
        Result<PortAssignment> back = UnmarshalPortAssignment(*bytes);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, pa);
    }
    const PortAssignment small{25500, true, "ip", "m"};
    EXPECT_EQ(*small.Marshal(), (V{0x63, 0x9C, 0x01, 0x00, 0x02, 'i', 'p', 0x00, 0x01, 'm'}));
    // The 65535 limit holds for the message as well as server_ip.
    const PortAssignment tooLong{1, true, "", std::string(65536, 'm')};
    EXPECT_TRUE(tooLong.Marshal().error().is(ProtocolErrc::text_too_long));
}

TEST(ReadFrame, ReadsWholeFramesAndPassesStreamErrorsUnchanged) {
    struct Case {
        std::deque<V> pieces;
        Error end;
        const char* error;  // "" for success
        Frame want;
    } cases[] = {
        {{{0x04, 0, 0}, {0, 2, 'o'}, {'k'}}, Errc::eof, "", {MsgHeartbeatACK, {'o', 'k'}}},
        {{{0x03, 0, 0, 0, 0}}, Errc::timeout, "", {MsgHeartbeat, {}}},  // no payload read
        {{}, Errc::eof, "EOF", {}},
        {{{0x02, 0, 0}}, Errc::eof, "unexpected EOF", {}},
        {{{0x02, 0, 0, 0, 3}}, Errc::eof, "EOF", {}},
        {{{0x02, 0, 0, 0, 3, 'a'}}, Errc::eof, "unexpected EOF", {}},
        {{{0x02, 0, 0}}, Errc::timeout, "i/o deadline reached", {}},
        {{{0x02, 0, 0, 0, 3, 'a'}}, Errc::closed, "use of closed network connection", {}},
        {{{0x02, 0, 0x10, 0, 1, 'a'}}, Errc::eof, "frame too large", {}},
    };
    // An empty stream gives EOF and a header cut short gives unexpected EOF. A whole header with
    // no payload gives EOF, and a payload cut short gives unexpected EOF. Timeout and closed
    // errors keep their own messages.
    for (auto& c : cases) {
        ScriptedReader reader{c.pieces, c.end};
        Result<Frame> frame = run(ReadFrame(reader));
        if (*c.error) {
            ASSERT_FALSE(frame.ok()) << c.error;
            EXPECT_EQ(frame.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(frame.ok()) << frame.error().message();
        EXPECT_EQ(frame->Type, c.want.Type);
        EXPECT_EQ(frame->Payload, c.want.Payload);
        // On success every piece was used, so nothing of the scripted input is left over.
        EXPECT_TRUE(reader.pieces.empty());
    }
}

TEST(ReadFrame, AcceptsTheLargestPayloadAndLeavesTheStreamBehindAnOversizedHeader) {
    V big{0x02, 0x00, 0x10, 0x00, 0x00};
    // A header announcing 0x00100000 bytes, filled out to exactly maxFramePayload of payload.
    big.resize(frameHeaderSize + maxFramePayload, 0xAB);
    ScriptedReader fits{{big}};
    Result<Frame> frame = run(ReadFrame(fits));
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->Payload.size(), maxFramePayload);

    ScriptedReader tooLarge{{{0x02, 0x00, 0x10, 0x00, 0x01}, {0xAB, 0xCD}}};
    EXPECT_TRUE(run(ReadFrame(tooLarge)).error().is(ProtocolErrc::frame_too_large));
    ASSERT_EQ(tooLarge.pieces.size(), 1u);  // the payload was not touched
    EXPECT_EQ(tooLarge.pieces.front(), (V{0xAB, 0xCD}));
}

// A write error is returned as is and the failed write is still recorded, but an oversized frame
// is refused before any write.
TEST(WriteFrame, SendsEachFrameInOneWriteAndReturnsItsError) {
    RecordingWriter writer;
    EXPECT_FALSE(run(SendHeartbeat(writer)));
    const HandshakeRequest request{"t", 25565};
    EXPECT_FALSE(run(WriteFrame(writer, Frame{MsgHandshake, *request.Marshal()})));
    ASSERT_EQ(writer.writes.size(), 2u);
    EXPECT_EQ(writer.writes[0], (V{0x03, 0, 0, 0, 0}));
    // Type 0x01 and length 5, then token length 1, 't' and the port bytes.
    EXPECT_EQ(writer.writes[1], (V{0x01, 0, 0, 0, 5, 0, 1, 't', 0x63, 0xDD}));

    writer.result = Errc::closed;
    EXPECT_TRUE(run(WriteFrame(writer, Frame{MsgClose})).is(Errc::closed));
    EXPECT_EQ(writer.writes.size(), 3u);
    const Frame oversized{MsgHandshake, V(maxFramePayload + 1)};
    EXPECT_TRUE(run(WriteFrame(writer, oversized)).is(ProtocolErrc::frame_too_large));
    EXPECT_EQ(writer.writes.size(), 3u);
}

}  // namespace
}  // namespace zorv::shared
