/*
 * Implements our side's scenario helpers on top of the mux::Session and mux::Stream coroutines.
 * open, accept and the text helpers turn every failed or unexpected step into an Error that names
 * what was wanted, so scenarios can chain them with CO_TRY. finish and barrier end a scenario in a
 * fixed order that mirrors the peer. all_of runs coroutines at once and reports the first error.
 * Pattern, send_pattern, receive_pattern and transfer produce and check the bulk byte streams.
 * Pattern keeps its unused bytes between fill calls, so the receiver regenerates the same sequence
 * however the reads split it.
 */
#include "mirror.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace zorv::interop {

namespace asio = boost::asio;

awaitable<Result<StreamPtr>> open(Side& side, std::string_view what) {
    auto stream = co_await side.session->open();
    if (!stream.ok()) co_return stream.error().wrap(fmt::format("opening {}", what));
    co_return std::move(stream).value();
}

awaitable<Result<StreamPtr>> accept(Side& side, std::string_view what) {
    auto stream = co_await side.session->accept();
    if (!stream.ok()) co_return stream.error().wrap(fmt::format("accepting {}", what));
    co_return std::move(stream).value();
}

Bytes text_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

awaitable<Error> send(mux::Stream& stream, std::string_view text) {
    if (Error e = co_await stream.write(text_bytes(text))) {
        co_return e.wrap(fmt::format("writing \"{}\"", text));
    }
    co_return Error();
}

awaitable<Error> expect(mux::Stream& stream, std::string_view want) {
    // The buffer is sized to want up front; an empty want skips the loop and succeeds without
    // reading anything.
    std::string got(want.size(), '\0');
    size_t filled = 0;
    while (filled < got.size()) {
        auto n = co_await stream.read_some(
            {reinterpret_cast<uint8_t*>(got.data()) + filled, got.size() - filled});
        if (!n.ok()) {
            // The message includes the prefix read so far: with want "done server" and only "done"
            // received, it shows got "done".
            co_return n.error().wrap(
                fmt::format("reading \"{}\" (got \"{}\")", want, got.substr(0, filled)));
        }
        filled += *n;
    }
    // The texts are compared only once all bytes have arrived, so a wrong text of the right length
    // is reported whole.
    if (got != want) co_return make_error(fmt::format("read \"{}\", want \"{}\"", got, want));
    co_return Error();
}

awaitable<Error> expect_eof(mux::Stream& stream, std::string_view what) {
    uint8_t buffer[64];
    auto n = co_await stream.read_some(buffer);
    // Any data before the end counts as a failure, reported with the byte count of that one read,
    // at most 64.
    if (n.ok()) co_return make_error(fmt::format("end of {}: read {} bytes, want EOF", what, *n));
    if (!n.error().is(Errc::eof)) co_return n.error().wrap(fmt::format("end of {}", what));
    co_return Error();
}

Error expect_failure(std::string_view what, const Error& result, mux::MuxErrc want) {
    if (result.is(want)) return Error();
    // An empty result is shown as "success", since then the expected failure never happened.
    return make_error(fmt::format("{}: got \"{}\", want \"{}\"", what,
                                  result ? result.message() : "success", Error(want).message()));
}

awaitable<Error> finish(Side& side, mux::Stream& stream) {
    // The two orders mirror each other: each side waits for the other's words before writing its
    // own, so neither waits on a read the other never sends.
    if (!side.is_client()) {
        CO_TRY(expect(stream, "done client"));
        CO_TRY(send(stream, "done server"));
        co_await stream.close();
        co_return Error();
    }
    CO_TRY(send(stream, "done client"));
    CO_TRY(expect(stream, "done server"));
    CO_TRY(expect_eof(stream, "the last words"));
    co_await stream.close();
    co_return Error();
}

namespace {
// Kept out of a ?: expression: GCC 12 destroys coroutine temporaries in its operands twice.
awaitable<Result<StreamPtr>> closing_stream(Side& side) {
    if (side.is_client()) co_return co_await open(side, "the closing stream");
    co_return co_await accept(side, "the closing stream");
}
}  // namespace

awaitable<Error> barrier(Side& side) {
    // The client opens and the server accepts, so both sides meet on the same new stream.
    auto stream = co_await closing_stream(side);
    if (!stream.ok()) co_return stream.error();
    co_return co_await finish(side, **stream);
}

awaitable<Error> all_of(std::vector<awaitable<Error>> tasks) {
    if (tasks.empty()) co_return Error();
    auto executor = co_await asio::this_coro::executor;
    struct State {
        explicit State(asio::any_io_executor ex)
            : done(ex, asio::steady_timer::time_point::max()) {}
        asio::steady_timer done;  // cancelled as the signal that the wait is over
        size_t pending = 0;
        Error first;
    };
    // State is shared with every completion handler, so it outlives this coroutine when an early
    // error returns while other tasks still run.
    auto state = std::make_shared<State>(executor);
    state->pending = tasks.size();
    for (auto& task : tasks) {
        asio::co_spawn(executor, std::move(task), [state](std::exception_ptr thrown, Error e) {
            if (thrown) e = make_error("a task threw");
            if (e && !state->first) state->first = e;
            // The timer is cancelled on the last completion or on any error; a later cancel finds
            // no wait left to end.
            if (--state->pending == 0 || e) state->done.cancel();
        });
    }
    boost::system::error_code ignored;
    // With a time_point::max expiry, cancellation is the only way this wait ends, so its
    // operation_aborted code is dropped.
    co_await state->done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return state->first;
}

uint64_t pattern_seed(bool opened_by_client, int index, bool from_opener) {
    // The low two bits hold the opener and the direction, the rest the index: index 3, opened by
    // the client, from the opener gives 12 | 2 | 1 = 15. The acceptor reaches the same seed by
    // passing the mirrored flags.
    uint64_t seed = static_cast<uint64_t>(index) << 2;
    if (opened_by_client) seed |= 2;
    if (from_opener) seed |= 1;
    return seed;
}

uint64_t Pattern::next() {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void Pattern::fill(std::span<uint8_t> out) {
    size_t i = 0;
    while (i < out.size() && used_ < 8) out[i++] = word_[used_++];
    for (; i + 8 <= out.size(); i += 8) {
        uint64_t v = next();
        // Each word is written little-endian, lowest byte first.
        for (size_t b = 0; b < 8; ++b) out[i + b] = static_cast<uint8_t>(v >> (8 * b));
    }
    if (i < out.size()) {
        uint64_t v = next();
        // The tail word is stored so that its unused bytes start the next call.
        for (size_t b = 0; b < 8; ++b) word_[b] = static_cast<uint8_t>(v >> (8 * b));
        used_ = 0;
        while (i < out.size()) out[i++] = word_[used_++];
    }
}

namespace {

constexpr size_t chunk = 64 * 1024;

awaitable<Error> send_pattern(StreamPtr stream, uint64_t seed, int64_t n) {
    Pattern pattern(seed);
    std::vector<uint8_t> buffer(chunk);
    for (int64_t sent = 0; sent < n;) {
        // Chunks are at most 64 KiB each; the last one holds the remainder.
        size_t size = static_cast<size_t>(std::min<int64_t>(n - sent, chunk));
        pattern.fill({buffer.data(), size});
        if (Error e = co_await stream->write({buffer.data(), size})) {
            co_return e.wrap(fmt::format("stream {}, writing at offset {}", stream->id(), sent));
        }
        sent += static_cast<int64_t>(size);
    }
    // The half-close after the last byte lets the receiver see the end of data.
    co_await stream->close();
    co_return Error();
}

awaitable<Error> receive_pattern(StreamPtr stream, uint64_t seed, int64_t n) {
    Pattern pattern(seed);
    std::vector<uint8_t> got(chunk), want(chunk);
    int64_t total = 0;
    for (;;) {
        auto k = co_await stream->read_some(got);
        if (!k.ok()) {
            if (k.error().is(Errc::eof)) break;
            co_return k.error().wrap(
                fmt::format("stream {}, reading at offset {}", stream->id(), total));
        }
        // Overflow is checked before comparing, so extra bytes are reported as such rather than as
        // a mismatch.
        if (total + static_cast<int64_t>(*k) > n) {
            co_return make_error(
                fmt::format("stream {}: received more than the {} bytes sent", stream->id(), n));
        }
        // want is regenerated for exactly the bytes just read; Pattern's carried-over bytes keep
        // it aligned whatever sizes the reads return.
        pattern.fill({want.data(), *k});
        auto diff =
            std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(*k), want.begin());
        if (diff.first != got.begin() + static_cast<std::ptrdiff_t>(*k)) {
            // The offset is absolute: the bytes before this read plus the position within it.
            co_return make_error(fmt::format("stream {}: byte at offset {} differs", stream->id(),
                                             total + (diff.first - got.begin())));
        }
        total += static_cast<int64_t>(*k);
    }
    // An end of data before all n bytes have arrived is caught here.
    if (total != n) {
        co_return make_error(
            fmt::format("stream {}: received {} bytes, want {}", stream->id(), total, n));
    }
    co_return Error();
}

}  // namespace

awaitable<Error> transfer(StreamPtr stream, uint64_t out_seed, uint64_t in_seed, int64_t n) {
    std::vector<awaitable<Error>> both;
    // Sending and receiving run at once, and the first error from either direction ends the wait.
    both.push_back(send_pattern(stream, out_seed, n));
    both.push_back(receive_pattern(stream, in_seed, n));
    co_return co_await all_of(std::move(both));
}

}  // namespace zorv::interop
