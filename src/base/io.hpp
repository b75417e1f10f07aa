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
#include <memory>
#include <span>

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
// fails; reads go through one buffer of `bufferSize` bytes. The buffer is left uninitialised,
// so its pages take memory only once that much arrives at once: an idle copy holds little.
template <ByteReader R, ByteWriter W>
awaitable<void> copy(R& from, W& to, size_t bufferSize) {
    auto buffer = std::make_unique_for_overwrite<uint8_t[]>(bufferSize);
    for (;;) {
        Result<size_t> n = co_await from.read_some(MutableBytes(buffer.get(), bufferSize));
        if (!n.ok()) co_return;
        if (Error e = co_await to.write(Bytes(buffer.get(), *n))) co_return;
    }
}

// Turns an error of Boost.Asio into ours: the end of data becomes Errc::eof, and an operation
// cut short because this program closed the socket becomes Errc::closed. Others keep their
// system code and text.
Error from_asio(const boost::system::error_code& ec);

}  // namespace zorv
