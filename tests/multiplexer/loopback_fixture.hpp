/*
 * Gives each multiplexer test a pair of connected loopback sockets, sessions with short timeouts,
 * and a way to run a coroutine body on the shared io_context under a time limit. A test calls
 * connect, wraps one or both sockets with session, then hands its body to run. The free helpers
 * read and write raw bytes, so a socket can act as a scripted peer.
 */
#pragma once
// Sessions over real loopback TCP connections, on one io_context, with short time limits.

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "multiplexer/session.hpp"

namespace zorv::mux {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using ByteVector = std::vector<uint8_t>;

class LoopbackTest : public ::testing::Test {
  protected:
    // Connected sockets: first ours, second the peer's.
    std::pair<tcp::socket, tcp::socket> connect(
        const asio::ip::address& address = asio::ip::make_address("127.0.0.1")) {
        // Port 0 lets the system pick a free port. The blocking connect completes against the
        // listen queue before accept is called, so no second thread is needed.
        tcp::acceptor acceptor(io, {address, 0});
        tcp::socket ours(io);
        ours.connect(acceptor.local_endpoint());
        tcp::socket peer = acceptor.accept();
        port = acceptor.local_endpoint().port();
        return {std::move(ours), std::move(peer)};
    }

    static Settings fast() {
        Settings s;
        // Keep-alive is off so idle tests see no unrequested ping frames, and the 300 ms limits
        // let timeout tests finish well inside run's default 5 s.
        s.enable_keepalive = false;
        s.connection_write_timeout = 300ms;
        s.stream_open_timeout = 300ms;
        s.stream_close_timeout = 300ms;
        return s;
    }

    std::shared_ptr<Session> session(tcp::socket socket, Role role, Settings settings = fast()) {
        auto s = Session::create(std::move(socket), role, settings);
        // A failed creation is recorded by the expectation and yields a null pointer, so the test
        // fails instead of going on with a bad session.
        EXPECT_TRUE(s.ok());
        return s.ok() ? *s : nullptr;
    }

    // Runs the body and everything it started to their end, failing the test if that takes
    // longer than the limit.
    template <typename Body>
    void run(Body body, std::chrono::milliseconds limit = 5s) {
        // run_for leaves the context stopped, so without this restart a second run in the same
        // test would return at once.
        io.restart();
        bool finished = false;
        asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
            finished = true;
            // Rethrowing in the completion handler lets an exception from the body escape run_for
            // and fail the test.
            if (e) std::rethrow_exception(e);
        });
        io.run_for(limit);
        EXPECT_TRUE(finished) << "the test body did not finish in time";
        // The context stops before the limit only when it runs out of work, so this catches
        // detached tasks, timers or sessions still pending.
        EXPECT_TRUE(io.stopped()) << "work left over after the test body";
    }

    awaitable<void> sleep(std::chrono::milliseconds d) {
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        co_await timer.async_wait(asio::use_awaitable);
    }

    asio::io_context io;
    uint16_t port = 0;
};

inline awaitable<ByteVector> read_exactly(tcp::socket& socket, size_t n) {
    ByteVector out(n);
    // as_tuple keeps errors from throwing. At end of file the vector shrinks to what arrived, so a
    // short read shows up as a mismatch in the caller's comparison.
    auto [ec, got] =
        co_await asio::async_read(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    out.resize(got);
    co_return out;
}

inline awaitable<void> send(tcp::socket& socket, const ByteVector& bytes) {
    co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
}

}  // namespace zorv::mux
