// The session core byte for byte: what goes out for what comes in.

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "multiplexer/errors.hpp"

namespace zorv::mux::detail {
namespace {

ByteVector filled(size_t n, uint8_t value = 0x5A) {
    return ByteVector(n, value);
}

TEST_F(CoreTest, FirstFrameOpensStreamOneAndDataFollowsWithoutFlags) {
    ASSERT_TRUE(core->take_open_slot(&wake));
    WriteOp op(&wake);
    auto s = core->open_stream(now, op);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->id, 1u);
    EXPECT_EQ(drain(), hex("00 01 00 01 00 00 00 01 00 0C 00 00"));
    EXPECT_TRUE(op.done && !op.result);
    EXPECT_EQ((*s)->state, StreamState::syn_sent);
    EXPECT_EQ((*s)->recv_window, 1048576u);

    ByteVector hello = {'h', 'i'};
    WriteOp data(&wake);
    auto step = core->write_data(**s, hello, now, data, &wake);
    EXPECT_EQ(step.n, 2u);
    // A data frame is type 00, has no flags, is for stream 1 and has length 2, followed by the
    // payload bytes 'h' 'i'.
    EXPECT_EQ(drain(), hex("00 00 00 00 00 00 00 01 00 00 00 02 68 69"));
    EXPECT_TRUE(data.done && !data.result);

    // Streams this side opens are odd from 1 (client) or even from 2 (server).
    EXPECT_EQ(open()->id, 3u);
    // `make` replaces the core, so id numbering starts over for the server role.
    make(Role::server);
    EXPECT_EQ(open()->id, 2u);
    EXPECT_EQ(open()->id, 4u);
}

// Data that arrives between the SYN and the accept is buffered in `syn_received`. `grant` then
// sends the same 786432 increase with ACK (flags 00 02) in place of SYN.
TEST_F(CoreTest, AcceptWritesTheAckWhateverDataCameBefore) {
    feed(frame(FrameType::window_update, flag::syn, 2, 0) +
         frame(FrameType::data, 0, 2, 10, filled(10, 'x')));
    auto s = core->take_accepted(&wake);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->state, StreamState::syn_received);
    WriteOp op(&wake);
    ASSERT_TRUE(core->grant(*s, now, op));
    EXPECT_EQ(drain(), hex("00 01 00 02 00 00 00 02 00 0C 00 00"));
    EXPECT_EQ(s->state, StreamState::established);
    EXPECT_EQ(read(*s, 100), filled(10, 'x'));
    // The one stream the peer opened has already been taken, so the accept queue is now empty.
    EXPECT_EQ(core->take_accepted(&wake), nullptr);
}

TEST_F(CoreTest, PeerFinEndsReadsAfterTheDataButNotWrites) {
    auto s = accept(2);
    // A FIN on a data frame moves the stream to remote_close. Its 10 bytes are still read out,
    // here as 4 and then 6, and only after that does a read report eof.
    feed(frame(FrameType::data, flag::fin, 2, 10, filled(10)));
    EXPECT_EQ(s->state, StreamState::remote_close);
    EXPECT_EQ(read(*s, 4).size(), 4u);
    EXPECT_EQ(read(*s, 100).size(), 6u);
    ByteVector out(10);
    EXPECT_TRUE(core->read(*s, out, now, &wake).error.is(Errc::eof));
    WriteOp op(&wake);
    ByteVector three = filled(3);
    // Remote close ends only the peer's direction; writes from our side still go out.
    EXPECT_EQ(core->write_data(*s, three, now, op, &wake).n, 3u);
    drain();

    // A second FIN is a protocol error.
    feed(frame(FrameType::window_update, flag::fin, 2, 0));
    EXPECT_TRUE(logs.contains("[ERR] yamux: unexpected FIN flag in state 5"));
    EXPECT_EQ(cause(), "unexpected flag");
    EXPECT_EQ(drain(), hex("00 03 00 00 00 00 00 00 00 00 00 01"));
}

TEST_F(CoreTest, FinAnnouncedWithAPayloadStillDeliversThePayload) {
    auto s = accept(2);
    ByteVector f = frame(FrameType::data, flag::fin, 2, 6, filled(6));
    // Header 12 bytes plus 2 of the 6 payload bytes: the FIN is known but its payload is
    // incomplete.
    feed(ByteVector(f.begin(), f.begin() + 14));  // header and 2 payload bytes
    ByteVector out(10);
    auto r = core->read(*s, out, now, &wake);
    EXPECT_EQ(r.n, 2u);
    r = core->read(*s, out, now, &wake);
    // The FIN must not end the stream until all 6 announced payload bytes have been read.
    EXPECT_TRUE(r.wait) << "end of data before the announced payload arrived";
    feed(ByteVector(f.begin() + 14, f.end()));
    EXPECT_EQ(core->read(*s, out, now, &wake).n, 4u);
    EXPECT_TRUE(core->read(*s, out, now, &wake).error.is(Errc::eof));
}

// A reset drops the 5 buffered bytes for the reader, removes the stream from the table and makes
// both reads and writes fail.
TEST_F(CoreTest, ResetFailsReadsEvenWithBufferedBytesAndRemovesTheStream) {
    auto s = accept(2);
    feed(frame(FrameType::data, 0, 2, 5, filled(5)));
    feed(frame(FrameType::window_update, flag::rst, 2, 0));
    EXPECT_EQ(s->state, StreamState::reset);
    EXPECT_EQ(core->find(2), nullptr);
    ByteVector out(10);
    EXPECT_EQ(core->read(*s, out, now, &wake).error.message(), "connection reset");
    WriteOp op(&wake);
    EXPECT_EQ(core->write_data(*s, out, now, op, &wake).error.message(), "connection reset");
}

TEST_F(CoreTest, LocalCloseThenPeerFinClosesAndRemoves) {
    auto s = accept(2);
    WriteOp op(&wake);
    ASSERT_TRUE(core->close_stream(*s, now, op));
    // Closing sends a window update with FIN (flags 00 04) and length 0.
    EXPECT_EQ(drain(), hex("00 01 00 04 00 00 00 02 00 00 00 00"));
    core->close_done(*s);
    EXPECT_EQ(s->state, StreamState::local_close);
    EXPECT_FALSE(core->close_stream(*s, now, op)) << "a second close sends nothing";
    WriteOp w(&wake);
    EXPECT_EQ(core->write_data(*s, filled(1), now, w, &wake).error.message(), "stream closed");
    // After a local close the peer can still send, and its data is read normally.
    feed(frame(FrameType::data, 0, 2, 3, filled(3)));
    EXPECT_EQ(read(*s, 10).size(), 3u);
    feed(frame(FrameType::window_update, flag::fin, 2, 0));
    EXPECT_EQ(s->state, StreamState::closed);
    EXPECT_EQ(core->find(2), nullptr);
    advance(10s);
    EXPECT_EQ(drain(), ByteVector()) << "the close timer was cancelled";
}

// Worked numbers: after the ACK the window is 1048576. The peer sends 524288 bytes, and a grant is
// due only once 524288 (half the window) have been read. After 524287 bytes `grant` returns false;
// one more byte makes it send 0x00080000 = 524288, which restores 1048576.
TEST_F(CoreTest, WindowGrantAfterHalfTheWindowIsConsumed) {
    auto s = accept(2);
    feed(frame(FrameType::data, 0, 2, 524288, filled(524288)));
    EXPECT_EQ(read(*s, 524287).size(), 524287u);
    WriteOp op(&wake);
    EXPECT_FALSE(core->grant(*s, now, op));
    EXPECT_EQ(read(*s, 10).size(), 1u);
    ASSERT_TRUE(core->grant(*s, now, op));
    EXPECT_EQ(drain(), hex("00 01 00 00 00 00 00 02 00 08 00 00"));
    EXPECT_EQ(s->recv_window, 1048576u);
}

// Accepting enlarges only our receive window, so our send window stays at the default 262144. The
// write of 262244 bytes therefore sends 262144, and the remaining 100 bytes wait for an update
// from the peer.
TEST_F(CoreTest, WriteOnAnEmptySendWindowWaitsAndSendsAtMostTheIncrement) {
    auto s = accept(2);
    ByteVector big = filled(262144 + 100);
    WriteOp op(&wake);
    auto step = core->write_data(*s, big, now, op, &wake);
    EXPECT_EQ(step.n, 262144u);
    drain();
    core->data_written(*s, step.n);
    step = core->write_data(*s, std::span(big).subspan(262144), now, op, &wake);
    EXPECT_TRUE(step.wait);
    int before = wake.count;
    // An update of 40 wakes the waiting writer, and its next write sends exactly 40 bytes.
    feed(frame(FrameType::window_update, 0, 2, 40));
    EXPECT_GT(wake.count, before);
    step = core->write_data(*s, std::span(big).subspan(262144), now, op, &wake);
    EXPECT_EQ(step.n, 40u);
    EXPECT_EQ(drain(), frame(FrameType::data, 0, 2, 40, filled(40)));
}

// Stream 9 is unknown, so its 5 payload bytes are skipped unread. The ping that follows is still
// parsed, and its value 7 goes back in the length field of the ACK.
TEST_F(CoreTest, DataForAMissingStreamIsSkippedWithTheFramingIntact) {
    feed(frame(FrameType::data, 0, 9, 5, filled(5, 0x02)) +
         frame(FrameType::ping, flag::syn, 0, 7));
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{"[WARN] yamux: Discarding data for stream: 9"});
    EXPECT_EQ(drain(), hex("00 02 00 02 00 00 00 00 00 00 00 07"));
    EXPECT_FALSE(core->is_shutdown());
}

// Ids 2 to 512 in steps of 2 make 256 SYNs, which fill a backlog of 256. Streams 514 (0x0202) and
// 516 (0x0204) are answered with RST (flags 00 08) and get no table entry, and the 3 data bytes of
// 516 are discarded. Taking one accepted stream frees a slot, so 518 then enters without any frame
// being sent.
TEST_F(CoreTest, SynBeyondTheBacklogIsReset) {
    for (uint32_t id = 2; id <= 512; id += 2)
        feed(frame(FrameType::window_update, flag::syn, id, 0));
    EXPECT_EQ(core->accept_queue_size(), 256u);
    EXPECT_EQ(drain(), ByteVector());
    feed(frame(FrameType::window_update, flag::syn, 514, 0) +
         frame(FrameType::data, flag::syn, 516, 3, filled(3)));
    EXPECT_EQ(drain(),
              hex("00 01 00 08 00 00 02 02 00 00 00 00 00 01 00 08 00 00 02 04 00 00 00 00"));
    EXPECT_TRUE(logs.contains("[WARN] yamux: backlog exceeded, forcing connection reset"));
    EXPECT_TRUE(logs.contains("[WARN] yamux: Discarding data for stream: 516"));
    EXPECT_EQ(core->find(514), nullptr);
    ASSERT_TRUE(core->take_accepted(&wake));
    feed(frame(FrameType::window_update, flag::syn, 518, 0));
    EXPECT_NE(core->find(518), nullptr);
    EXPECT_EQ(drain(), ByteVector());
}

TEST_F(CoreTest, ProtocolErrorsEndTheSessionAfterAGoAway) {
    // A go away is written only where our side finds fault with a stream. Bad headers and go aways
    // received from the peer end the session silently. In the first case the stream was never
    // granted, so its window is still 262144 and a 262145-byte header already exceeds it.
    struct Case {
        ByteVector input;
        const char* log;  // "" for none
        const char* cause;
        bool go_away;
    } cases[] = {
        {frame(FrameType::window_update, flag::syn, 2, 0) +
             frame(FrameType::data, 0, 2, 262145, filled(10)),
         "[ERR] yamux: receive window exceeded (stream: 2, remain: 262144, recv: 262145)",
         "recv window exceeded", true},
        {frame(FrameType::window_update, flag::syn, 2, 0) +
             frame(FrameType::window_update, flag::syn, 2, 0),
         "[ERR] yamux: duplicate stream declared", "duplicate stream initiated", true},
        {hex("01 00 00 00 00 00 00 00 00 00 00 00"), "[ERR] yamux: Invalid protocol version: 1",
         "invalid protocol version", false},
        {hex("00 04 00 00 00 00 00 00 00 00 00 00"), "", "invalid msg type", false},
        {frame(FrameType::go_away, 0, 0, 1), "[ERR] yamux: received protocol error go away",
         "yamux protocol error", false},
        {frame(FrameType::go_away, 0, 0, 2), "[ERR] yamux: received internal error go away",
         "remote yamux internal error", false},
        {frame(FrameType::go_away, 0, 0, 5), "[ERR] yamux: received unexpected go away",
         "unexpected go away received", false},
    };
    // Each case gets a fresh core and its own log capture, so the cases cannot see one another's
    // state.
    for (const auto& c : cases) {
        log::Capture capture;
        make();
        feed(c.input);
        EXPECT_TRUE(core->is_shutdown()) << c.cause;
        EXPECT_EQ(cause(), c.cause);
        auto messages = capture.messages();
        // An empty `log` string stands for "no message"; `c.log[0]` is 0 only then.
        EXPECT_EQ(messages.size(), c.log[0] ? 1u : 0u) << c.cause;
        if (!messages.empty()) {
            EXPECT_EQ(messages[0], c.log);
        }
        EXPECT_EQ(drain(), c.go_away ? hex("00 03 00 00 00 00 00 00 00 00 00 01") : ByteVector())
            << c.cause;
        EXPECT_EQ(core->take_accepted(&wake), nullptr);
    }
}

// A go away with code 0 stops only our own opens. Streams the peer opens and data on existing
// streams are still processed.
TEST_F(CoreTest, NormalGoAwayRefusesOnlyOurOpens) {
    auto s = accept(2);
    feed(frame(FrameType::go_away, 0, 0, 0));
    EXPECT_FALSE(core->is_shutdown());
    EXPECT_EQ(core->open_refused().message(), "remote end is not accepting connections");
    feed(frame(FrameType::window_update, flag::syn, 4, 0) + frame(FrameType::data, 0, 2, 1, {9}));
    EXPECT_NE(core->take_accepted(&wake), nullptr);
    EXPECT_EQ(read(*s, 4), ByteVector{9});
}

TEST_F(CoreTest, PingsAreAnsweredAndUnknownAnswersIgnored) {
    // The ping SYN carries stream 5, yet the answer goes out on stream 0 with value 7. The ACK for
    // value 99 matches no ping of ours and is dropped without a log.
    feed(frame(FrameType::ping, flag::syn, 5, 7) + frame(FrameType::ping, flag::ack, 0, 99));
    EXPECT_EQ(drain(), hex("00 02 00 02 00 00 00 00 00 00 00 07"));
    EXPECT_FALSE(core->is_shutdown());
    EXPECT_TRUE(logs.messages().empty());
}

// A locally closed stream that gets no FIN is reset after exactly 5s. A FIN arriving afterwards
// only logs a missing stream and does not end the session.
TEST_F(CoreTest, LateFinAfterTheCloseTimerIsAFrameForAMissingStream) {
    auto s4 = accept(4);
    WriteOp op(&wake);
    ASSERT_TRUE(core->close_stream(*s4, now, op));
    drain();
    advance(5s - 1ns);
    EXPECT_EQ(drain(), ByteVector());
    advance(1ns);
    EXPECT_EQ(s4->state, StreamState::closed);
    EXPECT_EQ(drain(), hex("00 01 00 08 00 00 00 04 00 00 00 00"));
    feed(frame(FrameType::window_update, flag::fin, 4, 0));
    EXPECT_TRUE(logs.contains(
        "[WARN] yamux: frame for missing stream: Vsn:0 Type:1 Flags:4 StreamID:4 Length:0"));
    EXPECT_FALSE(core->is_shutdown());
}

// The peer opened id 1, which belongs to the client's odd numbering. Our next open skips past it
// to 3, and each close timer resets its own stream, 1 first and then 3.
TEST_F(CoreTest, AnIdentifierThePeerTookFromOurSideIsSkipped) {
    auto theirs = accept(1);
    auto ours = open();
    ASSERT_TRUE(theirs && ours);
    EXPECT_EQ(ours->id, 3u);
    // Both close timers fire, each for its own stream.
    WriteOp closeTheirs(&wake), closeOurs(&wake);
    ASSERT_TRUE(core->close_stream(*theirs, now, closeTheirs));
    ASSERT_TRUE(core->close_stream(*ours, now, closeOurs));
    drain();
    advance(5s);
    EXPECT_EQ(theirs->state, StreamState::closed);
    EXPECT_EQ(ours->state, StreamState::closed);
    EXPECT_EQ(drain(), hex("00 01 00 08 00 00 00 01 00 00 00 00"
                           "00 01 00 08 00 00 00 03 00 00 00 00"));
    EXPECT_FALSE(core->is_shutdown());
}

// The second ACK can settle nothing: neither the tracking entry nor the semaphore is still held.
// Each failure logs its own line.
TEST_F(CoreTest, AckSettlesTheOpenAndLogsWhatItCannotSettle) {
    auto s = open();
    feed(frame(FrameType::window_update, flag::ack, 1, 0));
    EXPECT_EQ(s->state, StreamState::established);
    EXPECT_TRUE(logs.messages().empty());
    feed(frame(FrameType::window_update, flag::ack, 1, 0));
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "[ERR] yamux: established stream without inflight SYN (no tracking entry)",
                  "[ERR] yamux: established stream without inflight SYN (didn't have semaphore)"}));
}

// With a backlog of 2, two unacknowledged opens use up all the slots. The RST on the first stream
// frees one slot and wakes the waiter exactly once.
TEST_F(CoreTest, OpensWaitWhileTheBacklogAwaitsAcks) {
    Settings settings = quiet();
    settings.accept_backlog = 2;
    make(Role::client, settings);
    auto a = open();
    open();
    Wake waiter;
    EXPECT_FALSE(core->take_open_slot(&waiter));
    feed(frame(FrameType::window_update, flag::rst, a->id, 0));  // leaves the table: frees one
    EXPECT_EQ(waiter.count, 1);
    EXPECT_TRUE(core->take_open_slot(&waiter));
}

// Every cut size from 1 to the full length is tried. The frame for unknown stream 9 is skipped,
// and the stream reads 1..7 across the two data frames in every case.
TEST_F(CoreTest, FramesArriveSplitAtEveryBoundary) {
    ByteVector input = frame(FrameType::window_update, flag::syn, 2, 0) +
                       frame(FrameType::data, 0, 2, 5, {1, 2, 3, 4, 5}) +
                       frame(FrameType::data, 0, 9, 3, {0, 0, 0}) +
                       frame(FrameType::ping, flag::syn, 0, 3) +
                       frame(FrameType::data, flag::fin, 2, 2, {6, 7});
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        make();
        // A cut of 0 steps by the whole input, so the input is fed in one piece.
        for (size_t i = 0; i < input.size(); i += cut ? cut : input.size()) {
            feed(
                ByteVector(input.begin() + i,
                           input.begin() + std::min(input.size(), i + (cut ? cut : input.size()))));
        }
        auto s = core->take_accepted(&wake);
        ASSERT_TRUE(s) << cut;
        EXPECT_EQ(read(*s, 100), (ByteVector{1, 2, 3, 4, 5, 6, 7})) << cut;
        EXPECT_EQ(s->state, StreamState::remote_close);
        EXPECT_EQ(drain(), hex("00 02 00 02 00 00 00 00 00 00 00 03")) << cut;
    }
}

// An EOF at a frame boundary ends the session quietly with "EOF", while an EOF inside a header or
// payload is logged as "unexpected EOF". A closed connection and a reset by peer are not logged;
// other errors are. Inside the payload of unknown stream 8, the log and the cause both say plain
// "EOF".
TEST_F(CoreTest, ReceiveFailuresEndTheSession) {
    struct Case {
        ByteVector before;
        Error error;
        const char* log;
        const char* cause;
    } cases[] = {
        {{}, Errc::eof, "", "EOF"},
        {hex("00 01 00"), Errc::eof, "[ERR] yamux: Failed to read header: unexpected EOF",
         "unexpected EOF"},
        {{}, Errc::closed, "", "use of closed network connection"},
        {{}, make_error("read: connection reset by peer"), "", "read: connection reset by peer"},
        {{}, make_error("no route"), "[ERR] yamux: Failed to read header: no route", "no route"},
        {frame(FrameType::window_update, flag::syn, 2, 0) +
             hex("00 00 00 00 00 00 00 02 00 00 00 09 01"),
         Errc::eof, "[ERR] yamux: Failed to read stream data: unexpected EOF", "unexpected EOF"},
        {hex("00 00 00 00 00 00 00 08 00 00 00 09 01"), Errc::eof,
         "[ERR] yamux: Failed to discard data: EOF", "EOF"},
    };
    for (const auto& c : cases) {
        log::Capture capture;
        make();
        feed(c.before);
        core->receive_failed(c.error, now);
        EXPECT_EQ(cause(), c.cause);
        std::vector<std::string> messages;
        // The last case also logs a discard warning for stream 8 as the header arrives, which this
        // count leaves out.
        for (auto& m : capture.messages()) {
            if (m.find("Discarding") == std::string::npos) messages.push_back(m);
        }
        EXPECT_EQ(messages.size(), c.log[0] ? 1u : 0u) << c.cause;
        if (!messages.empty()) {
            EXPECT_EQ(messages[0], c.log);
        }
    }
}

TEST_F(CoreTest, CloseWakesEverythingAndSendsNothing) {
    auto opened = open();
    auto accepted = accept(2);
    feed(frame(FrameType::data, 0, 2, 2, {1, 2}));
    Wake reader, acceptor;
    ByteVector out(10);
    EXPECT_TRUE(core->read(*opened, out, now, &reader).wait);
    EXPECT_EQ(core->take_accepted(&acceptor), nullptr);
    WriteOp pending(&wake);
    ByteVector five = filled(5);
    core->write_data(*accepted, five, now, pending, &wake);

    // A second close changes nothing: each waiter is woken only once and the cause stays the same.
    core->close();
    core->close();
    EXPECT_EQ(cause(), "session shutdown");
    EXPECT_EQ(reader.count, 1);
    EXPECT_EQ(acceptor.count, 1);
    EXPECT_TRUE(pending.done);
    EXPECT_EQ(pending.result.message(), "session shutdown");
    EXPECT_EQ(drain(), ByteVector());
    // After close, a stream with nothing buffered reports eof at once, while the accepted stream
    // first hands out its 2 buffered bytes.
    EXPECT_TRUE(core->read(*opened, out, now, &reader).error.is(Errc::eof));
    EXPECT_EQ(core->read(*accepted, out, now, &reader).n, 2u) << "buffered bytes first";
    EXPECT_TRUE(core->read(*accepted, out, now, &reader).error.is(Errc::eof));
    WriteOp w(&wake);
    EXPECT_EQ(core->write_data(*accepted, out, now, w, &wake).error.message(), "stream closed");
    EXPECT_EQ(core->open_refused().message(), "session shutdown");
    EXPECT_FALSE(core->close_stream(*accepted, now, w));
}

}  // namespace
}  // namespace zorv::mux::detail
