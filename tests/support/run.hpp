#pragma once
// Runs a test body as a coroutine on a fresh io_context, with a guard that fails the test
// instead of hanging when the body does not finish in time.

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>

#include "base/io.hpp"

namespace zorv::test {

template <typename Body>
void run(Body body, std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
    boost::asio::io_context io;
    bool finished = false;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, body(io), [&](std::exception_ptr e) {
        finished = true;
        failure = e;
        io.stop();
    });
    boost::asio::steady_timer guard(io, limit);
    guard.async_wait([&](auto ec) {
        if (!ec) io.stop();
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    ASSERT_TRUE(finished) << "the test body did not finish in time";
}

// Sleeps on the io_context.
inline awaitable<void> pause(std::chrono::steady_clock::duration span) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, span);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Waits until `condition` holds, checking every few milliseconds; false when `limit` passes.
template <typename Condition>
awaitable<bool> eventually(Condition condition,
                           std::chrono::steady_clock::duration limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) co_return false;
        co_await pause(std::chrono::milliseconds(5));
    }
    co_return true;
}

}  // namespace zorv::test
