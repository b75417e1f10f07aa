#pragma once
// The load that the benchmark moves, in the Go peer's bench protocol (see
// tests/interop/peer/bench.go): on each stream the source sends a count n (8 bytes, big-endian)
// and n bytes; the sink reads them, sends the count back and half-closes; the source reads the
// count and the end of data, then half-closes.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "base/error.hpp"
#include "multiplexer/session.hpp"

namespace zorv::bench {

using boost::asio::awaitable;

// Serves every stream the other side opens until the session ends.
awaitable<void> sink(std::shared_ptr<mux::Session> session);

// Sends `bytes` in all, split evenly over `streams` streams opened at once, and waits until
// every count has come back.
awaitable<Error> source(std::shared_ptr<mux::Session> session, int streams, uint64_t bytes);

}  // namespace zorv::bench
