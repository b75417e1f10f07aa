#pragma once
// The byte-stream vocabulary shared by every layer that does I/O. Everything runs as C++20
// coroutines on one Boost.Asio io_context.
//
// A ByteReader offers    awaitable<Result<size_t>> read_some(std::span<uint8_t>)
//   - at least one byte on success; the end of data is the error Errc::eof.
// A ByteWriter offers    awaitable<Error> write(std::span<const uint8_t>)
//   - returns only when every byte is written, or with the error that stopped it.
// Multiplexed streams, TCP connections and test doubles all fit these shapes.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"

namespace zorv {

using boost::asio::awaitable;
using Bytes = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;

template <typename R>
concept ByteReader = requires(R& r, MutableBytes buffer) {
    { r.read_some(buffer) } -> std::same_as<awaitable<Result<size_t>>>;
};

template <typename W>
concept ByteWriter = requires(W& w, Bytes data) {
    { w.write(data) } -> std::same_as<awaitable<Error>>;
};

// Fills the whole buffer. The end of data before the first byte stays "EOF"; after some bytes
// it becomes "unexpected EOF". Other errors pass unchanged.
template <ByteReader R>
awaitable<Error> read_full(R& reader, MutableBytes buffer) {
    size_t filled = 0;
    while (filled < buffer.size()) {
        Result<size_t> n = co_await reader.read_some(buffer.subspan(filled));
        if (!n.ok()) {
            if (filled > 0 && n.error().is(Errc::eof)) co_return Error(Errc::unexpected_eof);
            co_return n.error();
        }
        filled += *n;
    }
    co_return Error();
}

// Copies from `from` to `to` until the reader reports the end of data or an error, or a write
// fails; reads go through one buffer of `bufferSize` bytes.
template <ByteReader R, ByteWriter W>
awaitable<void> copy(R& from, W& to, size_t bufferSize) {
    std::vector<uint8_t> buffer(bufferSize);
    for (;;) {
        Result<size_t> n = co_await from.read_some(buffer);
        if (!n.ok()) co_return;
        if (Error e = co_await to.write(Bytes(buffer).first(*n))) co_return;
    }
}

// Turns an error of Boost.Asio into ours: the end of data becomes Errc::eof, and an operation
// cut short because this program closed the socket becomes Errc::closed. Others keep their
// system code and text.
Error from_asio(const boost::system::error_code& ec);

}  // namespace zorv
