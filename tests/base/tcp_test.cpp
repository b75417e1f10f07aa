/*
 * Tests split_host_port, dial, TcpStream and Event on real loopback sockets. The local run helper
 * starts each case as one coroutine on a fresh io_context and runs it until no work is left. It
 * then asserts that the coroutine finished, and it rethrows any exception the coroutine threw. A
 * case that stops without finishing, or throws, therefore fails instead of passing unseen.
 */
#include "base/tcp.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/event.hpp"

namespace zorv {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Runs one coroutine on a fresh io_context to its end.
template <typename F>
void run(F body) {
    asio::io_context io;
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            co_await body(io);
            // Set only after body returns; if io.run runs out of work while body is still
            // suspended, the assertion below fails.
            finished = true;
        },
        [](std::exception_ptr e) {
            // The completion handler runs inside io.run, so the rethrow leaves io.run on the
            // test's thread, where GoogleTest reports it.
            if (e) std::rethrow_exception(e);
        });
    io.run();
    ASSERT_TRUE(finished);
}

// The split is at the last colon. Square brackets mark an IPv6 host and are stripped, an empty
// host is accepted, and an unbracketed IPv6 address is refused for its extra colons.
TEST(SplitHostPort, SplitsAtTheLastColon) {
    struct Case {
        const char* in;
        const char* host;
        const char* port;
        const char* error;
    } cases[] = {
        {"127.0.0.1:25565", "127.0.0.1", "25565", ""},
        {"relay.zorv.example:19132", "relay.zorv.example", "19132", ""},
        {"[::1]:80", "::1", "80", ""},
        {":80", "", "80", ""},
        {"nohost", "", "", "address nohost: missing port in address"},
        {"::1:80", "", "", "address ::1:80: too many colons in address"},
    };
    for (const auto& c : cases) {
        Result<HostPort> r = split_host_port(c.in);
        // An empty expected error marks a case that must succeed.
        if (*c.error) {
            ASSERT_FALSE(r.ok()) << c.in;
            EXPECT_EQ(r.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.in;
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->port, c.port);
    }
}

TEST(Tcp, DialsWritesReadsAndSeesTheEndOfData) {
    run([](asio::io_context& io) -> awaitable<void> {
        // Port 0 lets the system choose a free port, which is then read back from local_endpoint
        // for the dial.
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        const auto port = acceptor.local_endpoint().port();
        Result<tcp::socket> dialed = co_await dial(fmt::format("127.0.0.1:{}", port), 2s);
        EXPECT_TRUE(dialed.ok());
        if (!dialed.ok()) co_return;
        TcpStream client(std::move(*dialed));
        tcp::no_delay nodelay;
        client.socket().get_option(nodelay);
        // dial switches off Nagle's algorithm on the socket it returns, so the no-delay option
        // reads back true.
        EXPECT_TRUE(nodelay.value());
        // Accepting after the dial works because the finished connection waits in the listen
        // backlog.
        TcpStream server(co_await acceptor.async_accept(asio::use_awaitable));
        // rfind at position 0 returning 0 is a starts-with check; the peer's port is ephemeral and
        // cannot be predicted.
        EXPECT_EQ(endpoint_text(server.socket().remote_endpoint()).rfind("127.0.0.1:", 0), 0u);

        const uint8_t hello[] = {'h', 'i'};
        EXPECT_FALSE(co_await client.write(hello));
        uint8_t got[2];
        EXPECT_FALSE(co_await read_full(server, got));
        EXPECT_EQ(got[1], 'i');

        server.close();
        Result<size_t> end = co_await client.read_some(got);
        // Once the server side has closed, the client's next read must fail with Errc::eof rather
        // than succeed with zero bytes.
        EXPECT_TRUE(!end.ok() && end.error().is(Errc::eof));
    });
}

TEST(Tcp, ClosingFailsAWaitingReadWithOurOwnText) {
    run([](asio::io_context& io) -> awaitable<void> {
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        auto dialed =
            co_await dial(fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port()), 2s);
        if (!dialed.ok()) co_return ADD_FAILURE();
        TcpStream client(std::move(*dialed));
        asio::steady_timer later(io, 20ms);
        // The timer closes the socket while the read below is still pending, so the read must end
        // with the closed-connection text rather than wait forever.
        later.async_wait([&](auto) { client.close(); });
        uint8_t buffer[8];
        Result<size_t> r = co_await client.read_some(buffer);
        EXPECT_FALSE(r.ok());
        if (!r.ok()) {
            EXPECT_EQ(r.error().message(), "use of closed network connection");
        }
    });
}

TEST(Tcp, RefusedDialNamesTheTarget) {
    run([](asio::io_context& io) -> awaitable<void> {
        // A port that was just free: nothing listens there.
        tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        const auto port = probe.local_endpoint().port();
        // Closing the probe leaves the port with no listener, so the dial below is refused.
        probe.close();
        auto r = co_await dial(fmt::format("127.0.0.1:{}", port), 2s);
        EXPECT_FALSE(r.ok());
        if (!r.ok()) {
            // Only the "dial tcp host:port: " prefix is fixed; the system's reason after it varies
            // by platform.
            EXPECT_EQ(r.error().message().rfind(fmt::format("dial tcp 127.0.0.1:{}: ", port), 0),
                      0u)
                << r.error().message();
        }
    });
}

TEST(Event, WakesEveryWaiterOnceFiredAndStaysFired) {
    run([](asio::io_context& io) -> awaitable<void> {
        // The event is bound to the same executor that runs the three detached waiters spawned
        // below.
        Event event(io.get_executor());
        int woken = 0;
        for (int i = 0; i < 3; ++i) {
            asio::co_spawn(
                io,
                [&]() -> awaitable<void> {
                    co_await event.wait();
                    ++woken;
                },
                asio::detached);
        }
        asio::steady_timer tick(io, 1ms);
        // The first tick gives the three waiters time to start and suspend in wait; none may wake
        // before fire is called.
        co_await tick.async_wait(asio::use_awaitable);
        EXPECT_EQ(woken, 0);
        EXPECT_FALSE(event.fired());
        event.fire();
        co_await event.wait();  // already fired: returns at once
        tick.expires_after(1ms);
        // A second tick gives the woken waiters a turn to run and count themselves.
        co_await tick.async_wait(asio::use_awaitable);
        EXPECT_EQ(woken, 3);
        EXPECT_TRUE(event.fired());
    });
}

}  // namespace
}  // namespace zorv
