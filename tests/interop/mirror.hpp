#pragma once
// The building blocks of our side of the interop scenarios, in the words of the Go peer's own
// helpers (tests/interop/peer/streams.go): every surprise becomes an Error that names what
// was expected.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/result.hpp"
#include "multiplexer/session.hpp"

namespace zorv::interop {

using boost::asio::awaitable;
using StreamPtr = std::shared_ptr<mux::Stream>;

// Our session and its role in one scenario.
struct Side {
    std::shared_ptr<mux::Session> session;
    mux::Role role;
    std::string peer_address;  // the TCP address of the Go peer, "127.0.0.1:port"
    int64_t bulk_size = 0;     // bytes each way in the bulk scenario

    bool is_client() const { return role == mux::Role::client; }
    std::string name() const { return is_client() ? "client" : "server"; }
};

Bytes text_bytes(std::string_view text);

awaitable<Result<StreamPtr>> open(Side& side, std::string_view what);
awaitable<Result<StreamPtr>> accept(Side& side, std::string_view what);
awaitable<Error> send(mux::Stream& stream, std::string_view text);
// Reads exactly the bytes of `want`.
awaitable<Error> expect(mux::Stream& stream, std::string_view want);
// Checks that the peer has half-closed and nothing else is left to read.
awaitable<Error> expect_eof(mux::Stream& stream, std::string_view what);
// Checks that `result` is the failure `want`.
Error expect_failure(std::string_view what, const Error& result, mux::MuxErrc want);

// The last words on a stream: the server writes last, then half-closes; the client reads that
// FIN before it half-closes and may then close the session.
awaitable<Error> finish(Side& side, mux::Stream& stream);
// finish() on a stream of its own, opened by the client.
awaitable<Error> barrier(Side& side);

// Runs the tasks at once; the first error as soon as it comes, or none once all succeeded.
awaitable<Error> all_of(std::vector<awaitable<Error>> tasks);

// The bulk data of one direction of one stream, the same byte sequence the peer makes
// (splitmix64 outputs, little-endian).
uint64_t pattern_seed(bool opened_by_client, int index, bool from_opener);
class Pattern {
  public:
    explicit Pattern(uint64_t seed) : state_(seed) {}
    void fill(std::span<uint8_t> out);

  private:
    uint64_t next();
    uint64_t state_;
    uint8_t word_[8] = {};
    size_t used_ = 8;
};

// Sends n bytes of one sequence and half-closes, while it receives exactly n bytes of the
// other followed by the end of data.
awaitable<Error> transfer(StreamPtr stream, uint64_t out_seed, uint64_t in_seed, int64_t n);

}  // namespace zorv::interop

// Returns the error of an awaited step from the enclosing coroutine.
#define CO_TRY(step)                                          \
    do {                                                      \
        if (::zorv::Error e_ = co_await (step)) co_return e_; \
    } while (false)
