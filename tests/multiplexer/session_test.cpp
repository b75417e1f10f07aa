// Sessions and streams over loopback TCP: our two roles against each other, and scripted peers.

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include <numeric>

#include "base/io.hpp"
#include "base/log.hpp"
#include "core_fixture.hpp"
#include "loopback_fixture.hpp"

namespace zorv::mux {
namespace {

using detail::frame;
using detail::hex;
using detail::operator+;

// read_full and the echo loop below need Stream to be usable wherever a byte reader or writer is
// expected.
static_assert(ByteReader<Stream> && ByteWriter<Stream>);

// The i / 251 term keeps the bytes from repeating every 256 positions. For example, i = 3 gives 21
// while i = 259 gives 1814, stored as 22, so a chunk delivered at the wrong offset is caught.
ByteVector pattern(size_t n) {
    ByteVector out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return out;
}

TEST_F(LoopbackTest, StreamsCarryBytesBothWaysAcrossWindows) {
    log::Capture logs;  // late window updates for the closed stream are logged
    auto [a, b] = connect();
    auto client = session(std::move(a), Role::client);
    auto server = session(std::move(b), Role::server);
    // Five MiB plus 17 bytes makes the transfer pass through many window updates, and the odd tail
    // leaves a partial last piece.
    const ByteVector sent = pattern(5 * 1024 * 1024 + 17);
    run([&]() -> awaitable<void> {
        auto opened = co_await client->open();
        EXPECT_TRUE(opened.ok());
        if (!opened.ok()) co_return;
        auto& out = **opened;
        // The client's first stream takes id 1, while the scripted peers below open streams with
        // the even ids 2 and 4.
        EXPECT_EQ(out.id(), 1u);
        // The server echoes everything back, then half-closes.
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                auto accepted = co_await server->accept();
                EXPECT_TRUE(accepted.ok());
                if (!accepted.ok()) co_return;
                auto& in = **accepted;
                // 100000 matches no frame or window size, so reads and echoed writes split the
                // data at shifting places.
                ByteVector buffer(100000);
                for (;;) {
                    auto n = co_await in.read_some(buffer);
                    // EOF arrives once the client's close below half-closes its side; any other
                    // error fails the test.
                    if (!n.ok()) {
                        EXPECT_TRUE(n.error().is(Errc::eof)) << n.error().message();
                        break;
                    }
                    Error e = co_await in.write(std::span(buffer).first(*n));
                    EXPECT_FALSE(e) << e.message();
                }
                // Half-closing after the echo gives the client's reader the EOF it expects after
                // the last byte.
                co_await in.close();
            },
            asio::detached);
        // Reading runs in its own task alongside the write. If the client only wrote, the echoed
        // data would fill its receive window and the server's writes would stall. The server would
        // then stop reading, and neither side would finish.
        ByteVector received(sent.size());
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                Error e = co_await read_full(out, received);
                EXPECT_FALSE(e) << e.message();
                ByteVector rest(1);
                auto end = co_await out.read_some(rest);
                EXPECT_TRUE(!end.ok() && end.error().is(Errc::eof));
                // Closing both sessions ends their background work, which run needs before it sees
                // the context stopped.
                client->close();
                server->close();
            },
            asio::detached);
        Error e = co_await out.write(sent);
        EXPECT_FALSE(e) << e.message();
        co_await out.close();
        while (!client->is_closed()) co_await sleep(5ms);
        EXPECT_EQ(received, sent);
    });
}

TEST_F(LoopbackTest, ScriptedPeerFramesSplitAtEveryByte) {
    auto [a, peer] = connect();
    auto client = session(std::move(a), Role::client);
    // The stream is accepted between the two halves: a FIN that arrived before the accept would
    // leave nothing to acknowledge.
    ByteVector opening = frame(FrameType::window_update, flag::syn, 2, 0) +
                         frame(FrameType::data, 0, 2, 3, {1, 2, 3});
    // A ping with value 7, then a data frame whose FIN flag ends stream 2 after bytes 4 and 5.
    ByteVector rest =
        frame(FrameType::ping, flag::syn, 0, 7) + frame(FrameType::data, flag::fin, 2, 2, {4, 5});
    auto sendByteByByte = [&](const ByteVector& script) -> awaitable<void> {
        for (uint8_t byte : script) {
            ByteVector one(1, byte);
            co_await send(peer, one);
            // The pause after each byte makes the session see headers and bodies arrive in pieces,
            // which tests how it reassembles them.
            co_await sleep(1ms);
        }
    };
    run([&]() -> awaitable<void> {
        co_await sendByteByByte(opening);
        auto accepted = co_await client->accept();
        EXPECT_TRUE(accepted.ok());
        if (!accepted.ok()) co_return;
        co_await sendByteByByte(rest);
        ByteVector got(5);
        EXPECT_FALSE(co_await read_full(**accepted, got));
        EXPECT_EQ(got, (ByteVector{1, 2, 3, 4, 5}));
        // The session first writes the ACK for stream 2, whose length field is 0x000C0000, then
        // answers the ping with the same value 7.
        EXPECT_EQ(co_await read_exactly(peer, 24), hex("00 01 00 02 00 00 00 02 00 0C 00 00"
                                                       "00 02 00 02 00 00 00 00 00 00 00 07"));
        client->close();
    });
}

TEST_F(LoopbackTest, StalledPeerTimesWritesOutButPingsAreStillAnswered) {
    auto [a, peer] = connect();
    auto client = session(std::move(a), Role::client);
    run([&]() -> awaitable<void> {
        // The opening frame grants a window of 0x0FFF0000, far above the 16 MiB below, so only the
        // unread socket buffers can stop the write.
        co_await send(peer, frame(FrameType::window_update, flag::syn, 2, 0x0FFF0000));
        auto accepted = co_await client->accept();
        if (!accepted.ok()) co_return;
        auto& stream = **accepted;
        // The peer reads nothing: a big write fills the connection and times out.
        ByteVector big(16 * 1024 * 1024);
        Error e = co_await stream.write(big);
        // The write gives up after fast()'s 300 ms connection write timeout.
        EXPECT_EQ(e.message(), "connection write timeout");
        // Receiving goes on: data arrives and a ping's answer is handed over.
        // (Braced lists inside a co_await expression trip GCC 12, hence the locals.)
        ByteVector more =
            frame(FrameType::ping, flag::syn, 0, 42) + frame(FrameType::data, 0, 2, 2, {8, 9});
        co_await send(peer, more);
        ByteVector two(2);
        // Reading still works and the session stays open, so a write timeout does not shut the
        // session down.
        EXPECT_FALSE(co_await read_full(stream, two));
        EXPECT_EQ(two, (ByteVector{8, 9}));
        EXPECT_FALSE(client->is_closed());
        // Once the peer reads again, the stalled frame and then the answer come out in order.
        ByteVector ack = hex("00 01 00 02 00 00 00 02 00 0C 00 00");
        EXPECT_EQ(co_await read_exactly(peer, 12), ack);
        auto header = co_await read_exactly(peer, 12);
        // Big-endian length from the last four header bytes.
        uint32_t length = uint32_t{header[8]} << 24 | uint32_t{header[9]} << 16 |
                          uint32_t{header[10]} << 8 | header[11];
        EXPECT_EQ(header[1], 0);  // a Data frame
        co_await read_exactly(peer, length);
        // 0x2A is 42, the ping value echoed back with the ACK flag.
        EXPECT_EQ(co_await read_exactly(peer, 12), hex("00 02 00 02 00 00 00 00 00 00 00 2A"));
        client->close();
    });
}

TEST_F(LoopbackTest, CloseWakesEveryWaiterAndWritesNothing) {
    auto [a, peer] = connect();
    Settings settings = fast();
    // With a backlog of one, the unacknowledged open below makes the second open wait inside the
    // session instead of reaching the wire.
    settings.accept_backlog = 1;
    auto client = session(std::move(a), Role::client, settings);
    run([&]() -> awaitable<void> {
        auto opened = co_await client->open();  // never acknowledged: takes the one open slot
        if (!opened.ok()) co_return;
        // Consumes the SYN of that open, so later reads see only what follows it.
        co_await read_exactly(peer, 12);
        int woken = 0;
        // Awaits one operation, checks that it fails with the given message, and counts it; the
        // body waits on that count.
        auto expect = [&](auto op, std::string want) -> awaitable<void> {
            auto result = co_await std::move(op);
            EXPECT_FALSE(result.ok());
            if (!result.ok()) {
                EXPECT_EQ(result.error().message(), want);
            }
            ++woken;
        };
        asio::co_spawn(io, expect(client->accept(), "session shutdown"), asio::detached);
        asio::co_spawn(io, expect(client->open(), "session shutdown"), asio::detached);
        asio::co_spawn(io, expect(client->ping(), "session shutdown"), asio::detached);
        ByteVector buffer(10);
        // A read on an open stream ends with EOF rather than the session's error.
        asio::co_spawn(io, expect((*opened)->read_some(buffer), "EOF"), asio::detached);
        // Gives all four tasks time to start waiting before the close.
        co_await sleep(20ms);
        client->close();
        // A second close must be harmless and must not change the cause checked below.
        client->close();
        while (woken < 4) co_await sleep(1ms);
        EXPECT_EQ(client->shutdown_cause().message(), "session shutdown");
        // Calls made after the close fail at once with the same cause.
        auto accepted = co_await client->accept();
        EXPECT_EQ(accepted.error().message(), "session shutdown");
        EXPECT_EQ((co_await (*opened)->write(buffer)).message(), "stream closed");
        // Closing the stream after the session has closed adds no frame: the peer sees only the
        // ping, then end of file.
        co_await (*opened)->close();
        // Only the ping went out after the open; the peer then sees the end of data.
        EXPECT_EQ(co_await read_exactly(peer, 12), hex("00 02 00 01 00 00 00 00 00 00 00 00"));
        ByteVector rest(1);
        auto [ec, n] =
            co_await peer.async_read_some(asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec, asio::error::eof);
    });
}

TEST_F(LoopbackTest, EndOfTheConnectionIsTheCause) {
    struct Case {
        ByteVector before;
        bool own_close;
        const char* cause;
        const char* log;
    } cases[] = {
        {{}, false, "EOF", ""},
        {hex("00 01 00"), false, "unexpected EOF",
         "[ERR] yamux: Failed to read header: unexpected EOF"},
        {{}, true, "use of closed network connection", ""},
    };
    for (const auto& c : cases) {
        log::Capture logs;
        auto [a, peer] = connect();
        auto client = session(std::move(a), Role::client);
        run([&]() -> awaitable<void> {
            // Every case opens stream 2 with two buffered bytes. c.before then adds what comes
            // just before the end, such as three bytes of a header.
            ByteVector script = frame(FrameType::window_update, flag::syn, 2, 0) +
                                frame(FrameType::data, 0, 2, 2, {1, 2}) + c.before;
            co_await send(peer, script);
            auto accepted = co_await client->accept();
            if (!accepted.ok()) co_return;
            if (c.own_close) {
                // Closing our own socket ends the read loop with the closed-connection error
                // instead of EOF.
                client->close_connection();
            } else {
                co_await read_exactly(peer, 12);  // the ACK: unread bytes would make it a reset
                peer.close();
            }
            // The next accept reports the end of the connection as the session's cause.
            auto next = co_await client->accept();
            EXPECT_EQ(next.error().message(), c.cause);
            ByteVector buffer(10);
            auto n = co_await (*accepted)->read_some(buffer);
            EXPECT_EQ(n.ok() ? *n : 0, 2u) << "buffered bytes survive the end";
            auto end = co_await (*accepted)->read_some(buffer);
            EXPECT_TRUE(!end.ok() && end.error().is(Errc::eof));
        });
        auto messages = logs.messages();
        // c.log[0] is nonzero only for a case with an expected line; that case expects exactly one
        // message and the others expect none.
        EXPECT_EQ(messages.size(), c.log[0] ? 1u : 0u) << c.cause;
        if (!messages.empty()) {
            EXPECT_EQ(messages[0], c.log);
        }
    }
}

TEST_F(LoopbackTest, ProtocolErrorSendsGoAwayBeforeTheConnectionCloses) {
    log::Capture logs;
    auto [a, peer] = connect();
    auto client = session(std::move(a), Role::client);
    run([&]() -> awaitable<void> {
        // Two SYNs for the same stream id are a protocol error.
        ByteVector twice = frame(FrameType::window_update, flag::syn, 2, 0) +
                           frame(FrameType::window_update, flag::syn, 2, 0);
        co_await send(peer, twice);
        auto accepted = co_await client->accept();
        EXPECT_EQ(accepted.error().message(), "duplicate stream initiated");
        // Asking for 13 bytes when the GoAway has 12 makes the read finish only at end of file.
        // This checks both that the GoAway was written, with 1 in its length field, and that the
        // connection closed afterwards.
        EXPECT_EQ(co_await read_exactly(peer, 13), hex("00 03 00 00 00 00 00 00 00 00 00 01"));
    });
    EXPECT_TRUE(logs.contains("[ERR] yamux: duplicate stream declared"));
}

TEST_F(LoopbackTest, RemoteAddressIsThePeersForEveryStream) {
    auto [a, peer] = connect();
    auto client = session(std::move(a), Role::client);
    // The peer socket's local port is the one the client sees as remote.
    std::string want = "127.0.0.1:" + std::to_string(peer.local_endpoint().port());
    EXPECT_EQ(client->remote_address(), want);
    run([&]() -> awaitable<void> {
        // The peer opens two streams, so every stream's address is checked, not only the first.
        co_await send(peer, frame(FrameType::window_update, flag::syn, 2, 0) +
                                frame(FrameType::window_update, flag::syn, 4, 0));
        auto first = co_await client->accept();
        auto second = co_await client->accept();
        if (first.ok() && second.ok()) {
            EXPECT_EQ((*first)->remote_address(), want);
            EXPECT_EQ((*second)->remote_address(), want);
        }
        client->close();
    });

    boost::system::error_code ec;
    tcp::acceptor probe(io);
    probe.open(tcp::v6(), ec);
    // The comma operator binds and then tests the same error code. Either failure means there is
    // no IPv6 loopback, and the rest is skipped.
    if (ec || (probe.bind({asio::ip::make_address("::1"), 0}, ec), ec)) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    // Closing the probe frees its port before connect binds its own.
    probe.close();
    auto [c, peer6] = connect(asio::ip::make_address("::1"));
    auto client6 = session(std::move(c), Role::client);
    // IPv6 hosts are bracketed before the port.
    EXPECT_EQ(client6->remote_address(), "[::1]:" + std::to_string(peer6.local_endpoint().port()));
    // This session never went through run, so it is closed here.
    client6->close();
}

TEST_F(LoopbackTest, ReadDeadlineAppliesAtOnceToAWaitingRead) {
    auto [a, b] = connect();
    auto client = session(std::move(a), Role::client);
    auto server = session(std::move(b), Role::server);
    run([&]() -> awaitable<void> {
        auto opened = co_await client->open();
        if (!opened.ok()) co_return;
        auto& stream = **opened;
        ByteVector buffer(10);
        // Nothing is ever sent on the stream, so only the deadline can end this read.
        stream.set_read_deadline(Clock::now() + 30ms);
        auto start = Clock::now();
        auto r = co_await stream.read_some(buffer);
        EXPECT_TRUE(!r.ok() && r.error().timeout());
        EXPECT_GE(Clock::now() - start, 30ms);

        // A read waiting without a deadline gets one from another task.
        stream.set_read_deadline(TimePoint{});
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
                co_await sleep(20ms);
                // A deadline already in the past, set while the read waits, must end that read at
                // once.
                stream.set_read_deadline(Clock::now() - 1ms);
            },
            asio::detached);
        r = co_await stream.read_some(buffer);
        EXPECT_TRUE(!r.ok() && r.error().is(Errc::timeout));
        client->close();
        server->close();
    });
}

TEST_F(LoopbackTest, KeepAliveAndOpenTimeoutInShortTime) {
    // Our two roles keep each other alive.
    {
        auto [a, b] = connect();
        Settings settings = fast();
        settings.enable_keepalive = true;
        // With a 20 ms interval, 150 ms covers several keep-alive rounds each way.
        settings.keepalive_interval = 20ms;
        auto client = session(std::move(a), Role::client, settings);
        auto server = session(std::move(b), Role::server, settings);
        run([&]() -> awaitable<void> {
            co_await sleep(150ms);
            EXPECT_FALSE(client->is_closed());
            EXPECT_FALSE(server->is_closed());
            // An explicit ping still gets an answer between the keep-alive ones.
            auto rtt = co_await client->ping();
            EXPECT_TRUE(rtt.ok());
            client->close();
            server->close();
        });
    }
    // A silent peer: the keep-alive gives up, and so does an open that is never acknowledged.
    struct Case {
        bool keepalive;
        const char* log;
        const char* cause;
    } cases[] = {
        {true, "[ERR] yamux: keepalive failed: i/o deadline reached", "keepalive timeout"},
        {false, "[ERR] yamux: aborted stream open (destination=127.0.0.1:{}): i/o deadline reached",
         "session shutdown"},
    };
    for (const auto& c : cases) {
        log::Capture logs;
        auto [a, peer] = connect();
        Settings settings = fast();
        // With keep-alive on, the unanswered pings end the session. With it off, the session ends
        // when the open is not acknowledged within fast()'s 300 ms.
        settings.enable_keepalive = c.keepalive;
        settings.keepalive_interval = 20ms;
        auto client = session(std::move(a), Role::client, settings);
        run([&]() -> awaitable<void> {
            // The open's own result is not checked; the pending accept reports the cause the
            // session ended with.
            if (!c.keepalive) (void)co_await client->open();
            auto accepted = co_await client->accept();
            EXPECT_EQ(accepted.error().message(), c.cause);
        });
        // Exactly one log line is expected. fmt::runtime is needed because the format string comes
        // from the table, and {} takes the peer's port, which is the client's destination.
        EXPECT_EQ(logs.messages(), std::vector<std::string>{fmt::format(
                                       fmt::runtime(c.log), peer.local_endpoint().port())});
    }
}

}  // namespace
}  // namespace zorv::mux
