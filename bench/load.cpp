/*
 * Carries the bench protocol over our multiplexer. source opens one stream per share of the bytes
 * and runs send_one on each at once, while sink accepts every stream the peer opens and runs serve
 * on it. send_one checks the echoed count and then the end of data, so a sink that lost or added
 * bytes fails the run. source returns the first error only after every stream has finished.
 */
#include "load.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <vector>

#include "base/io.hpp"

namespace zorv::bench {
namespace {

namespace asio = boost::asio;

constexpr size_t buffer_size = 256 * 1024;

// Big-endian, most significant byte first: n = 0x0102 gives {0,0,0,0,0,0,1,2}, and decode undoes
// it by shifting each byte in from the right.
std::array<uint8_t, 8> encode(uint64_t n) {
    std::array<uint8_t, 8> out{};
    for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
    return out;
}

uint64_t decode(const std::array<uint8_t, 8>& in) {
    uint64_t n = 0;
    for (uint8_t b : in) n = (n << 8) | b;
    return n;
}

awaitable<void> serve(std::shared_ptr<mux::Stream> stream) {
    std::array<uint8_t, 8> count{};
    if (!co_await read_full(*stream, count)) {
        std::vector<uint8_t> buffer(buffer_size);
        // Each read asks for at most the bytes still owed, so nothing past the payload is
        // consumed; a failed read ends the loop early.
        for (uint64_t left = decode(count); left > 0;) {
            auto n = co_await stream->read_some(
                {buffer.data(), static_cast<size_t>(std::min<uint64_t>(left, buffer.size()))});
            if (!n.ok()) break;
            left -= *n;
        }
        (void)co_await stream->write(count);
    }
    co_await stream->close();
}

awaitable<Error> send_one(std::shared_ptr<mux::Session> session, uint64_t n) {
    auto stream = co_await session->open();
    if (!stream.ok()) co_return stream.error();
    auto& s = **stream;
    auto count = encode(n);
    if (Error e = co_await s.write(count)) co_return e;
    std::vector<uint8_t> data(buffer_size, 0x5a);
    for (uint64_t sent = 0; sent < n;) {
        size_t size = static_cast<size_t>(std::min<uint64_t>(n - sent, data.size()));
        if (Error e = co_await s.write({data.data(), size})) co_return e;
        sent += size;
    }
    std::array<uint8_t, 8> back{};
    if (Error e = co_await read_full(s, back)) co_return e.wrap("reading the count");
    if (back != count) co_return make_error(fmt::format("the sink counted {}", decode(back)));
    // The sink half-closes right after its count, so one more read must end in eof; a byte or any
    // other error there means the sink sent more than the protocol allows.
    uint8_t extra = 0;
    auto end = co_await s.read_some({&extra, 1});
    if (end.ok() || !end.error().is(Errc::eof))
        co_return make_error("no end of data after the count");
    co_await s.close();
    co_return Error();
}

}  // namespace

awaitable<void> sink(std::shared_ptr<mux::Session> session) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto stream = co_await session->accept();
        if (!stream.ok()) co_return;
        asio::co_spawn(executor, serve(*stream), asio::detached);
    }
}

awaitable<Error> source(std::shared_ptr<mux::Session> session, int streams, uint64_t bytes) {
    auto executor = co_await asio::this_coro::executor;
    // Expiring at time_point::max, the timer wakes only when the last completion handler cancels
    // it, and redirect_error absorbs that cancellation. Waiting on it keeps pending, first and
    // done alive for the handlers that capture them by reference.
    asio::steady_timer done(executor, asio::steady_timer::time_point::max());
    int pending = streams;
    Error first;
    for (int i = 0; i < streams; ++i) {
        asio::co_spawn(executor, send_one(session, bytes / static_cast<uint64_t>(streams)),
                       [&](std::exception_ptr, Error e) {
                           if (e && !first) first = e;
                           if (--pending == 0) done.cancel();
                       });
    }
    boost::system::error_code ignored;
    co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return first;
}

}  // namespace zorv::bench
