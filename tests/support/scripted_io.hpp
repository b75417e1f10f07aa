#pragma once
// Test doubles for the byte-stream concepts, and a way to run one coroutine to its end.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <deque>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/io.hpp"

namespace zorv {

// Hands out the scripted pieces (no more than asked for per read), then ends with `end`.
struct ScriptedReader {
    std::deque<std::vector<uint8_t>> pieces;
    Error end = Errc::eof;
    size_t reads = 0;

    awaitable<Result<size_t>> read_some(MutableBytes buffer) {
        ++reads;
        if (pieces.empty()) co_return end;
        auto& piece = pieces.front();
        size_t n = std::min(buffer.size(), piece.size());
        std::copy_n(piece.begin(), n, buffer.begin());
        piece.erase(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
        if (piece.empty()) pieces.pop_front();
        co_return n;
    }
};
static_assert(ByteReader<ScriptedReader>);

// Keeps every write call apart, so tests can tell one write from two.
struct RecordingWriter {
    std::vector<std::vector<uint8_t>> writes;
    Error result;

    awaitable<Error> write(Bytes data) {
        writes.emplace_back(data.begin(), data.end());
        co_return result;
    }
};
static_assert(ByteWriter<RecordingWriter>);

// Runs `task` on a fresh io_context until it completes and returns its value.
template <typename T>
T run(awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&]() -> awaitable<void> { out.emplace(co_await std::move(task)); },
        boost::asio::detached);
    io.run();
    if (!out) throw std::logic_error("the coroutine did not complete");
    return std::move(*out);
}

}  // namespace zorv
