// A central server that misbehaves on the multiplexer's wire, written frame by frame: a burst of
// streams beyond the accept backlog, and malformed or forbidden frames.

#include <gtest/gtest.h>

#include <set>

#include "faults/fault_fixture.hpp"
#include "support/raw_relay.hpp"

namespace zorv::test {
namespace {
using namespace std::chrono_literals;
using mux::FrameHeader;
using mux::FrameType;
namespace flag = mux::flag;

// Builds a frame that is a header alone, with an empty payload; the length field is set on its
// own, so for pings and go-aways it carries the opaque value or error code rather than a payload
// size.
RawFrame header(FrameType type, uint16_t flags, uint32_t stream, uint32_t length) {
    return {FrameHeader::make(type, flags, stream, length), {}};
}

// A window update with SYN and a zero delta opens a stream without granting window; the callers
// open only even ids, 2, 4 and so on.
RawFrame open(uint32_t stream) {
    return header(FrameType::window_update, flag::syn, stream, 0);
}

client::Config configFor(const std::string& relay, const EchoGameServer& game) {
    return client::Config{relay, game.address(), ""};
}

// The burst opens ids 2 to 514, one per i; the last, 2 + 2 × 256 = 514, is the 257th and the only
// one past a backlog of 256.
TEST(SessionFaults, StreamBeyondTheAcceptBacklogIsResetAndTheSessionLivesOn) {
    log::Capture capture;
    std::set<uint32_t> acked, reset;
    bool echoed = false, pinged = false;
    run(
        [&](asio::io_context& io) -> awaitable<void> {
            EchoGameServer game(io);
            RawRelay relay(io, [&](std::shared_ptr<TcpStream> conn) -> awaitable<void> {
                // 257 streams in one write: the client takes them in before it accepts any.
                std::vector<RawFrame> burst;
                for (uint32_t i = 0; i < 257; ++i) burst.push_back(open(2 + 2 * i));
                const auto bytes = encodeFrames(burst);
                if (co_await conn->write(bytes)) co_return;
                // Every opened stream is answered once, by an ACK or an RST, so the loop ends
                // after 256 ACKs plus the one RST.
                while (acked.size() + reset.size() < 257) {
                    Result<RawFrame> frame = co_await receiveFrame(*conn);
                    if (!frame.ok()) co_return;
                    if (frame->header.flags & flag::ack) acked.insert(frame->header.stream_id);
                    if (frame->header.flags & flag::rst) reset.insert(frame->header.stream_id);
                }
                // The session lives on: a player on an accepted stream is relayed, and a ping is
                // answered.
                const auto login =
                    concat(handshake(769, "localhost", 25565, 2), loginStart("Alex", {}));
                // Stream 2 is the first accepted stream; the ping's length of 7 is its opaque
                // value, which the answer must carry back.
                const std::vector<RawFrame> after = {dataFrame(2, login),
                                                     header(FrameType::ping, flag::syn, 0, 7)};
                const auto afterBytes = encodeFrames(after);
                if (co_await conn->write(afterBytes)) co_return;
                std::vector<uint8_t> back;
                // The echo may come back split across several data frames, so it is gathered in
                // `back` and compared whole each time.
                while (!(echoed && pinged)) {
                    Result<RawFrame> frame = co_await receiveFrame(*conn);
                    if (!frame.ok()) co_return;
                    const auto& h = frame->header;
                    if (h.type == static_cast<uint8_t>(FrameType::data) && h.stream_id == 2) {
                        back.insert(back.end(), frame->payload.begin(), frame->payload.end());
                        echoed = back == login;
                    }
                    // Only a pure ACK counts as the answer; a ping the client starts itself would
                    // carry SYN instead.
                    if (h.type == static_cast<uint8_t>(FrameType::ping) && h.flags == flag::ack) {
                        pinged = h.length == 7;
                    }
                }
                // Holding the connection open keeps the session alive while the test body checks
                // the dashboard.
                co_await pause(10s);
            });
            RunningClient running(io, configFor(relay.address(), game), faultTiming());
            EXPECT_TRUE(co_await eventually([&] { return echoed && pinged; }, 15s));
            EXPECT_TRUE(running.dashboard().isConnected());
            EXPECT_TRUE(hasPlayer(running.dashboard(), "Alex"));
            // One attempt shows the reset stream did not end the session and force a reconnect.
            EXPECT_EQ(relay.attempts, 1);
            co_await running.stop();
        },
        faultLimit());
    EXPECT_EQ(acked.size(), 256u);
    EXPECT_EQ(reset, std::set<uint32_t>{514}) << "the stream past the backlog";
    EXPECT_TRUE(echoed) << "a stream inside the backlog is relayed";
    EXPECT_TRUE(pinged);
    EXPECT_EQ(countStarting(capture, "[WARN] yamux: backlog exceeded, forcing connection reset"),
              1u);
    EXPECT_EQ(countStarting(capture, "[Client] 연결 종료: "), 1u) << "only at the stop";
}

// Each case sends its frames at once and then only reads, so the session's end comes from the
// client; a second logged server opening shows the next attempt was served.
TEST(SessionFaults, MalformedFramesEndTheSessionWithTheirErrorAndTheClientReconnects) {
    struct Case {
        const char* name;
        std::vector<RawFrame> frames;
        const char* cause;    // what the attempt ends with
        const char* message;  // the session's own log line, if any
    };
    const std::vector<Case> cases = {
        {"version 1",
         {{FrameHeader{1, 0, 0, 0, 0}, {}}},
         "invalid protocol version",
         "[ERR] yamux: Invalid protocol version: 1"},
        {"type 4", {{FrameHeader{0, 4, 0, 0, 0}, {}}}, "invalid msg type", nullptr},
        {"protocol error go away",
         {header(FrameType::go_away, 0, 0, 1)},
         "yamux protocol error",
         "[ERR] yamux: received protocol error go away"},
        {"internal error go away",
         {header(FrameType::go_away, 0, 0, 2)},
         "remote yamux internal error",
         "[ERR] yamux: received internal error go away"},
        {"unknown go away",
         {header(FrameType::go_away, 0, 0, 5)},
         "unexpected go away received",
         "[ERR] yamux: received unexpected go away"},
        {"stream opened twice",
         {open(2), open(2)},
         "duplicate stream initiated",
         "[ERR] yamux: duplicate stream declared"},
        {"data past the window",
         {open(2), dataFrame(2, std::vector<uint8_t>(262145))},
         "recv window exceeded",
         "[ERR] yamux: receive window exceeded (stream: 2, remain: 262144, recv: 262145)"},
        {"second FIN",
         {open(2), header(FrameType::window_update, flag::fin, 2, 0),
          header(FrameType::window_update, flag::fin, 2, 0)},
         "unexpected flag",
         "[ERR] yamux: unexpected FIN flag in state 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture capture;
        run(
            [&](asio::io_context& io) -> awaitable<void> {
                EchoGameServer game(io);
                RawRelay relay(io, [&](std::shared_ptr<TcpStream> conn) -> awaitable<void> {
                    // Every attempt meets the same frames, so the fault recurs until the client is
                    // stopped.
                    const auto bytes = encodeFrames(c.frames);
                    if (co_await conn->write(bytes)) co_return;
                    // Hold the connection until the client ends it.
                    std::vector<uint8_t> sink(4096);
                    // Reading until the client closes keeps the relay from ending the connection
                    // first, which would log a different cause.
                    while ((co_await conn->read_some(sink)).ok()) {
                    }
                });
                RunningClient running(io, configFor(relay.address(), game), faultTiming());
                EXPECT_TRUE(co_await eventually(
                    [&] { return countStarting(capture, "  서버 개방 성공!") >= 2; }, 15s))
                    << "the client reconnects and is served again";
                co_await running.stop();
            },
            faultLimit());
        const auto messages = capture.messages();
        // The expected end line is the fixed prefix plus the case's cause, for example the prefix
        // followed by "recv window exceeded" for the oversized data frame of 262145 bytes, one
        // past the 262144 the message reports as remaining.
        const std::string ended = std::string("[Client] 연결 종료: data stream accept: ") + c.cause;
        auto end = std::find(messages.begin(), messages.end(), ended);
        ASSERT_NE(end, messages.end());
        // Checked first so that reading `end[1]` stays inside the log.
        ASSERT_NE(end + 1, messages.end());
        EXPECT_EQ(end[1], "[Client] 5초 후 재연결 시도...");
        if (c.message) {
            auto logged = std::find(messages.begin(), messages.end(), c.message);
            // When the session's line is missing, find returns the end iterator, which is never
            // before `end`, so this check also fails.
            EXPECT_LT(logged, end) << "the session's own line comes first";
        }
        // Each attempt that met the fault logs one session line and one end line, so the two
        // counts match; the case with no session line must log no error line at all.
        EXPECT_EQ(countStarting(capture, "[ERR]"), c.message ? countStarting(capture, ended) : 0u)
            << "one line for each attempt the fault ended, nothing else";
    }
}

}  // namespace
}  // namespace zorv::test
