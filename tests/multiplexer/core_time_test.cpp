// The session core's time limits, in virtual time.

#include <gtest/gtest.h>

#include "core_fixture.hpp"
#include "multiplexer/errors.hpp"

namespace zorv::mux::detail {
namespace {

// These are ping SYN frames on stream 0 whose length holds the ping value. The core's own pings
// count up from 0.
const ByteVector ping0 = hex("00 02 00 01 00 00 00 00 00 00 00 00");
const ByteVector ping1 = hex("00 02 00 01 00 00 00 00 00 00 00 01");

// Default settings turn keep-alive on. The first ping goes out 10s after creation, and the next
// one 10s after the answer arrives, not 10s after the previous ping was sent.
TEST_F(CoreTest, KeepAlivePingsTenSecondsAfterCreationAndAfterEachAnswer) {
    make(Role::client, Settings{});
    EXPECT_EQ(core->next_deadline(), now + 10s);
    advance(10s - 1ns);
    EXPECT_EQ(drain(), ByteVector());
    advance(1ns);
    EXPECT_EQ(drain(), ping0);
    advance(3s);
    feed(frame(FrameType::ping, flag::ack, 0, 0));
    advance(10s - 1ns);
    EXPECT_EQ(drain(), ByteVector());
    advance(1ns);
    EXPECT_EQ(drain(), ping1);
    EXPECT_FALSE(core->is_shutdown());
}

// The answer is due within 10s of the ping. Once that deadline passes the session is already shut
// down, and a late ACK changes nothing.
TEST_F(CoreTest, UnansweredKeepAliveEndsTheSession) {
    make(Role::client, Settings{});
    advance(10s);
    EXPECT_EQ(drain(), ping0);
    advance(10s - 1ns);
    EXPECT_FALSE(core->is_shutdown());
    advance(1ns);
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{"[ERR] yamux: keepalive failed: i/o deadline reached"});
    EXPECT_EQ(cause(), "keepalive timeout");
    feed(frame(FrameType::ping, flag::ack, 0, 0));  // too late: ignored
}

TEST_F(CoreTest, KeepAliveThatCannotBeWrittenEndsTheSession) {
    make(Role::client, Settings{});
    // Nothing is drained, so the ping is never written. At the second 10s step the write itself
    // times out, and that is logged instead of a missing answer.
    advance(10s);  // the ping is handed over but the connection takes nothing
    advance(10s);
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{"[ERR] yamux: keepalive failed: connection write timeout"});
    EXPECT_EQ(cause(), "keepalive timeout");
}

TEST_F(CoreTest, NoKeepAliveWhenDisabled) {
    EXPECT_EQ(core->next_deadline(), TimePoint::max());
}

// An open that gets no ACK within 10s brings down the whole session, not just the stream. The log
// names the destination given to the core in `make`.
TEST_F(CoreTest, UnacknowledgedOpenClosesTheSession) {
    open();
    advance(10s - 1ns);
    EXPECT_FALSE(core->is_shutdown());
    advance(1ns);
    EXPECT_TRUE(logs.contains(
        "[ERR] yamux: aborted stream open (destination=192.0.2.7:9000): i/o deadline reached"));
    EXPECT_EQ(cause(), "session shutdown");
}

TEST_F(CoreTest, AckStopsTheOpenWatcher) {
    open();
    feed(frame(FrameType::window_update, flag::ack, 1, 0));
    advance(15s);
    EXPECT_FALSE(core->is_shutdown());
}

// The op fails after 10s, but its bytes were copied when `write_data` accepted them. The frame
// still goes out later carrying the original 1 2 3.
TEST_F(CoreTest, WriteNotWrittenInTimeFailsButIsStillWrittenFromACopy) {
    auto s = accept(2);
    ByteVector data = {1, 2, 3};
    WriteOp op(&wake);
    EXPECT_EQ(core->write_data(*s, data, now, op, &wake).n, 3u);
    advance(10s - 1ns);
    EXPECT_FALSE(op.done);
    advance(1ns);
    EXPECT_TRUE(op.done);
    EXPECT_EQ(op.result.message(), "connection write timeout");
    data = {9, 9, 9};  // the caller reuses its buffer
    EXPECT_EQ(drain(), frame(FrameType::data, 0, 2, 3, {1, 2, 3}));
}

// Each frame is a 12-byte header plus 1 payload byte, 13 in all. Every op times out, and only the
// queue_capacity frames that got into the queue are written; the extra one is withdrawn.
TEST_F(CoreTest, FrameThatWasNeverHandedOverIsWithdrawn) {
    auto s = accept(2);
    ByteVector one = {1};
    std::vector<std::unique_ptr<WriteOp>> ops;
    for (size_t i = 0; i < SessionCore::queue_capacity + 1; ++i) {
        ops.push_back(std::make_unique<WriteOp>(&wake));
        core->write_data(*s, one, now, *ops.back(), &wake);
    }
    advance(10s);
    for (auto& op : ops) EXPECT_EQ(op->result.message(), "connection write timeout");
    EXPECT_EQ(drain().size(), SessionCore::queue_capacity * 13);
}

// Answers beyond the queue and the pending limit are dropped with a warning. Order is kept, so the
// last answer has value 127, and the values 0 to 127 are the queue_capacity + pending_answer_limit
// answers kept.
TEST_F(CoreTest, PingFloodAgainstAStalledWriterStaysBounded) {
    ByteVector flood;
    for (uint32_t v = 0; v < 1000; ++v) flood = flood + frame(FrameType::ping, flag::syn, 0, v);
    feed(flood);
    EXPECT_EQ(core->queued_frames(),
              SessionCore::queue_capacity + SessionCore::pending_answer_limit);
    EXPECT_TRUE(logs.contains("[WARN] yamux: failed to send ping reply: connection write timeout"));
    // Room comes back: the waiting answers move up in order.
    ByteVector out = drain();
    EXPECT_EQ(out.size(), (SessionCore::queue_capacity + SessionCore::pending_answer_limit) * 12);
    EXPECT_EQ(ByteVector(out.end() - 12, out.end()), frame(FrameType::ping, flag::ack, 0, 127));
    EXPECT_FALSE(core->is_shutdown());
}

// Stream 2 fills a backlog of 1 and the pings fill the queue, so the RST refusing stream 4 cannot
// be queued. Still waiting after 10s, it ends the session with a write timeout.
TEST_F(CoreTest, RefusalThatCannotBeHandedOverInTimeEndsTheSession) {
    Settings settings = quiet();
    settings.accept_backlog = 1;
    make(Role::client, settings);
    feed(frame(FrameType::window_update, flag::syn, 2, 0));
    ByteVector flood;
    for (uint32_t v = 0; v < SessionCore::queue_capacity; ++v) {
        flood = flood + frame(FrameType::ping, flag::syn, 0, v);
    }
    feed(flood + frame(FrameType::window_update, flag::syn, 4, 0));  // refused, waits for room
    advance(10s);
    EXPECT_EQ(cause(), "connection write timeout");
}

TEST_F(CoreTest, ReadDeadline) {
    auto s = accept(2);
    ByteVector out(10);
    core->set_read_deadline(*s, now + 10s);
    Wake reader;
    EXPECT_TRUE(core->read(*s, out, now, &reader).wait);
    EXPECT_EQ(core->next_deadline(), now + 10s);
    advance(10s);
    EXPECT_EQ(reader.count, 1);
    EXPECT_TRUE(core->read(*s, out, now, &reader).error.timeout());

    // Buffered bytes come whatever the deadline.
    feed(frame(FrameType::data, 0, 2, 1, {4}));
    EXPECT_EQ(core->read(*s, out, now, &reader).n, 1u);

    // The zero deadline makes a waiting read wait without limit.
    core->set_read_deadline(*s, now + 1s);
    EXPECT_TRUE(core->read(*s, out, now, &reader).wait);
    // A zero deadline removes the limit and wakes the waiting reader, hence count 2. Reads then
    // wait again and keep waiting even an hour later.
    core->set_read_deadline(*s, TimePoint{});
    EXPECT_EQ(reader.count, 2);
    EXPECT_TRUE(core->read(*s, out, now, &reader).wait);
    advance(1h);
    EXPECT_TRUE(core->read(*s, out, now, &reader).wait);
}

// The round-trip time runs from `ping_written` to the ACK, so 2s here. The second ping is never
// answered and times out after 10s.
TEST_F(CoreTest, PingRoundTrip) {
    PingWait ping;
    Wake waiter;
    ping.waiter = &waiter;
    WriteOp op(&waiter);
    uint32_t v = core->start_ping(ping, now, op);
    EXPECT_EQ(drain(), ping0);
    core->ping_written(v, ping, now);
    advance(2s);
    feed(frame(FrameType::ping, flag::ack, 0, v));
    EXPECT_TRUE(ping.done && !ping.result);
    EXPECT_EQ(ping.rtt, 2s);

    v = core->start_ping(ping, now, op);
    drain();
    core->ping_written(v, ping, now);
    advance(10s);
    EXPECT_TRUE(ping.result.timeout());
}

}  // namespace
}  // namespace zorv::mux::detail
