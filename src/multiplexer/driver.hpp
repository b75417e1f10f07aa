#pragma once
// The I/O driver: owns the TCP socket and one timer, and runs the session core on the
// io_context's thread. One reader feeds the core; frames are written as soon as they are handed
// over, straight from the calling code with a non-blocking gather write, and only when the
// socket is full does a wait for writability take over. Reading never waits for writing.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "multiplexer/core.hpp"

namespace zorv::mux::detail {

using boost::asio::awaitable;

class Driver;

// Parks one coroutine until something wakes it. A wake that comes while the coroutine is not
// parked is remembered, so none is lost.
class Waiter final : public Wakeable {
  public:
    explicit Waiter(Driver& driver) : driver_(driver) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    void wake() override;
    awaitable<void> wait();

  private:
    Driver& driver_;
    std::optional<boost::asio::any_completion_handler<void()>> handler_;
    bool woken_ = false;
};

class Driver : public std::enable_shared_from_this<Driver> {
  public:
    Driver(boost::asio::ip::tcp::socket socket, Role role, const Settings& settings,
           std::string remote_address);

    // Starts receiving and the timer.
    void start();
    // Called after every change made to the core: writes what is ready, closes the connection
    // once the session has ended, and arms the timer for the core's next deadline.
    void sync();

    void close();
    void close_connection();

    // Until the frame is written, or failed.
    awaitable<void> wait(WriteOp& op, Waiter& waiter);

    // Resumes a parked coroutine: after the current receive step if one is running, so that
    // data reaches its reader without a trip through the scheduler; otherwise through it.
    void resume(boost::asio::any_completion_handler<void()> handler);

    SessionCore& core() { return core_; }
    const boost::asio::any_io_executor& executor() const { return executor_; }
    const std::string& remote_address() const { return core_.remote_address(); }

  private:
    static constexpr size_t read_buffer_size = 256 * 1024;
    static constexpr size_t max_pieces = 2 * SessionCore::queue_capacity;

    static awaitable<void> receive_loop(std::shared_ptr<Driver> self);
    void flush();
    void wait_writable();
    void arm_timer();
    void end_connection();

    boost::asio::any_io_executor executor_;
    boost::asio::ip::tcp::socket socket_;
    SessionCore core_;
    boost::asio::steady_timer timer_;
    TimePoint armed_ = TimePoint::max();
    bool waiting_writable_ = false;
    bool connection_closed_ = false;
    bool ended_ = false;
    bool receiving_ = false;  // inside a receive step: resumptions are collected
    std::vector<boost::asio::any_completion_handler<void()>> ready_;
    std::unique_ptr<uint8_t[]> read_buffer_;
    std::vector<std::span<const uint8_t>> pieces_;
    std::vector<boost::asio::const_buffer> buffers_;
};

}  // namespace zorv::mux::detail
