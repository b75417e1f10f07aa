#pragma once
// A multiplexed session over one TCP connection and the byte streams inside it.
//
// Single-threaded: create the session, and make every call on it and on its streams, on the
// io_context thread that runs the socket's executor. The session's receiving, sending and
// timers run there in the background from create() until the session ends.
//
// Every operation reports the end of the session: open fails with "session shutdown", accept
// returns the shutdown cause (at every call), a read returns the buffered bytes and then
// Errc::eof, a write fails with "stream closed" or "session shutdown", and closing a stream
// sends nothing. Stream handles outlive the session and keep answering from their last state.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/result.hpp"
#include "multiplexer/errors.hpp"
#include "multiplexer/settings.hpp"

namespace zorv::mux {

using boost::asio::awaitable;

namespace detail {
class Driver;
class Waiter;
struct StreamData;
}  // namespace detail

class Stream;

class Session {
  public:
    // Checks the settings (their error comes back without touching the socket), then takes the
    // connected socket and starts the background work. Returns at once.
    static Result<std::shared_ptr<Session>> create(boost::asio::ip::tcp::socket socket, Role role,
                                                   Settings settings = {});

    // Dropping the last handle closes the session, as close() does.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Opens a stream; returns once its opening frame is written, without waiting for the
    // peer's ACK, so the caller may write at once.
    awaitable<Result<std::shared_ptr<Stream>>> open();
    // The oldest stream the peer opened, after its ACK frame is written.
    awaitable<Result<std::shared_ptr<Stream>>> accept();
    // Round trip of one ping.
    awaitable<Result<std::chrono::nanoseconds>> ping();

    // Ends the session: no frame is sent, every waiter wakes, the connection is closed. Only
    // the first call acts; the cause is "session shutdown" unless an error ended it before.
    void close();
    // Closes only the TCP connection, as the connection's owner would. The session then ends
    // through its failed receive, with "use of closed network connection" as the cause.
    void close_connection();

    // The first error that ended the session; no error while it runs.
    Error shutdown_cause() const;
    bool is_closed() const;
    // The peer's address and port ("[v6]:port" for IPv6); empty if the socket had none.
    std::string remote_address() const;

    explicit Session(std::shared_ptr<detail::Driver> driver);

  private:
    std::shared_ptr<detail::Driver> driver_;
};

// A byte stream inside a session; a ByteReader and a ByteWriter (base/io.hpp). One read and
// one write may run at once; further writes wait for the one before them.
class Stream {
  public:
    // Some bytes; Errc::eof after the peer's FIN or the end of the session once the buffered
    // bytes are used up; "connection reset" after the peer's RST; Errc::timeout at the deadline.
    awaitable<Result<size_t>> read_some(std::span<uint8_t> buffer);
    // Returns when every byte is written, or with the error that stopped it.
    awaitable<Error> write(std::span<const uint8_t> data);
    // Half-close: sends FIN and waits for its writing; failures are ignored. Repeats do nothing.
    awaitable<void> close();
    // A read that has to wait fails with Errc::timeout once `deadline` has passed;
    // TimePoint{} removes the deadline. Applies at once to a read already waiting.
    void set_read_deadline(TimePoint deadline);

    // The session's peer address, the same for every stream.
    std::string remote_address() const;
    uint32_t id() const;

    Stream(std::shared_ptr<detail::Driver> driver, std::shared_ptr<detail::StreamData> data);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

  private:
    awaitable<Error> write_all(std::span<const uint8_t> data);

    std::shared_ptr<detail::Driver> driver_;
    std::shared_ptr<detail::StreamData> data_;
    Error read_error_;  // a failed window grant after a read that returned bytes
    bool writing_ = false;
    std::deque<detail::Waiter*> write_queue_;
};

}  // namespace zorv::mux
