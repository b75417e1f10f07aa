/*
 * Runs the session core against a non-blocking TCP socket. A coroutine reads into one fixed buffer
 * and hands each chunk to the core. After every change, sync writes what the core gathered, ends
 * the connection once the core is shut down, or re-arms the single timer for the core's earliest
 * deadline. Parked coroutines are resumed through resume: during a receive step they are batched
 * and run after the core has settled, otherwise they are posted. A write that finds the socket
 * full hands over to an asynchronous wait for writability, which calls sync again.
 */
#include "multiplexer/driver.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/io.hpp"

namespace zorv::mux::detail {

namespace asio = boost::asio;

// woken_ is set first so that a wake arriving before wait() is kept. The handler is moved out and
// cleared before resuming, so a second wake before the coroutine runs only sets woken_ again and
// never resumes it twice.
void Waiter::wake() {
    woken_ = true;
    if (!handler_) return;
    auto handler = std::move(*handler_);
    handler_.reset();
    driver_.resume(std::move(handler));
}

// The coroutine parks only when no wake is pending, and clearing woken_ on return uses that wake
// up. Example: wake(), wake(), then wait() returns at once, and the next wait() parks.
awaitable<void> Waiter::wait() {
    if (!woken_) {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](auto handler) { handler_.emplace(std::move(handler)); }, asio::use_awaitable);
    }
    woken_ = false;
}

Driver::Driver(asio::ip::tcp::socket socket, Role role, const Settings& settings,
               std::string remote_address)
    : executor_(socket.get_executor()),
      socket_(std::move(socket)),
      core_(role, settings, std::move(remote_address), Clock::now()),
      timer_(executor_),
      read_buffer_(std::make_unique_for_overwrite<uint8_t[]>(read_buffer_size)),
      pieces_(max_pieces),
      buffers_(max_pieces) {}

// receive_loop takes shared_from_this(), so start() must be called once a shared_ptr owns the
// Driver. The first arm_timer() covers the deadlines the core had from construction.
void Driver::start() {
    asio::co_spawn(executor_, receive_loop(shared_from_this()), asio::detached);
    arm_timer();
}

awaitable<void> Driver::receive_loop(std::shared_ptr<Driver> self) {
    Driver& d = *self;
    for (;;) {
        auto [ec, n] =
            co_await d.socket_.async_read_some(asio::buffer(d.read_buffer_.get(), read_buffer_size),
                                               asio::as_tuple(asio::use_awaitable));
        // A read that completes after the session ended is dropped, including the error caused by
        // end_connection closing the socket.
        if (d.core_.is_shutdown()) co_return;
        // While receiving_ is set, resume() collects handlers in ready_ instead of posting them.
        // The readers woken by this chunk then run right after sync(), in the order they were
        // woken.
        d.receiving_ = true;
        if (ec) {
            // After our own close the system's error differs between platforms; ours does not.
            Error cause = d.connection_closed_ ? Error(Errc::closed) : from_asio(ec);
            d.core_.receive_failed(std::move(cause), Clock::now());
        } else {
            d.core_.receive({d.read_buffer_.get(), n}, Clock::now());
        }
        d.sync();
        d.receiving_ = false;
        // The core is settled: the woken readers run now, each until it waits again.
        auto ready = std::move(d.ready_);
        d.ready_.clear();
        for (auto& handler : ready) std::move(handler)();
        // After an error the loop stops, but only once the core has been told and the woken
        // readers have run.
        if (ec) co_return;
    }
}

void Driver::resume(asio::any_completion_handler<void()> handler) {
    if (receiving_) {
        ready_.push_back(std::move(handler));
    } else {
        asio::post(executor_, std::move(handler));
    }
}

// flush is skipped once the socket has been closed by us. After shutdown, end_connection gets the
// one remaining write attempt instead of the timer being re-armed.
void Driver::sync() {
    if (!connection_closed_) flush();
    if (core_.is_shutdown()) {
        end_connection();
        return;
    }
    arm_timer();
}

void Driver::flush() {
    // Gathers and writes until the core has nothing left, the socket would block, or a write
    // fails. wrote(n) reports partial writes to the core. While a writability wait is pending,
    // nothing is written, because that wait calls sync itself.
    while (!waiting_writable_ && !core_.is_shutdown()) {
        size_t k = core_.gather(pieces_);
        if (k == 0) return;
        for (size_t i = 0; i < k; ++i)
            buffers_[i] = asio::buffer(pieces_[i].data(), pieces_[i].size());
        boost::system::error_code ec;
        size_t n = socket_.write_some(std::span(buffers_.data(), k), ec);
        // A full socket must not block the calling coroutine, so the write parks on writability
        // instead.
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            wait_writable();
            return;
        }
        if (ec) {
            core_.write_failed(connection_closed_ ? Error(Errc::closed) : from_asio(ec),
                               Clock::now());
            return;
        }
        core_.wrote(n, Clock::now());
    }
}

// waiting_writable_ keeps flush and end_connection from writing until the wait completes. On an
// error, such as the socket being closed, the handler does nothing further.
void Driver::wait_writable() {
    waiting_writable_ = true;
    socket_.async_wait(asio::socket_base::wait_write,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                           self->waiting_writable_ = false;
                           if (!ec) self->sync();
                       });
}

// This only ever moves the timer earlier. Example: armed for t=10 with next deadline 5, expires_at
// moves it to 5 and the old wait ends with an error and returns. With next deadline 15, the timer
// stays at 10; when it fires, armed_ resets and sync arms for 15. With no deadlines, next is max
// and nothing is armed.
void Driver::arm_timer() {
    if (core_.is_shutdown()) return;
    TimePoint next = core_.next_deadline();
    // A later deadline than the armed one waits for the armed one to pass.
    if (next >= armed_) return;
    armed_ = next;
    timer_.expires_at(next);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->core_.is_shutdown()) return;
        // armed_ is reset before on_timeout so that sync's arm_timer accepts whatever deadline
        // comes next.
        self->armed_ = TimePoint::max();
        self->core_.on_timeout(Clock::now());
        self->sync();
    });
}

// ended_ makes this run once. drop_output discards whatever the single attempt did not write.
// Setting connection_closed_ stops any later flush, and cancelling the timer ends its pending
// wait.
void Driver::end_connection() {
    if (ended_) return;
    ended_ = true;
    // After a protocol error the Go Away may still make it out; one try, without waiting.
    size_t k = core_.gather(pieces_);
    if (k > 0 && !waiting_writable_ && !connection_closed_) {
        for (size_t i = 0; i < k; ++i)
            buffers_[i] = asio::buffer(pieces_[i].data(), pieces_[i].size());
        boost::system::error_code ignored;
        socket_.write_some(std::span(buffers_.data(), k), ignored);
    }
    core_.drop_output();
    connection_closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
}

// The core records the shutdown, and sync then sees it and ends the connection.
void Driver::close() {
    core_.close();
    sync();
}

// Only the socket is closed. The pending read then fails, and connection_closed_ makes
// receive_loop report Errc::closed as the cause.
void Driver::close_connection() {
    if (connection_closed_) return;
    connection_closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
}

// The same Waiter is also handed to the core for other waits, so a wake alone does not mean this
// op has finished.
awaitable<void> Driver::wait(WriteOp& op, Waiter& waiter) {
    while (!op.done) co_await waiter.wait();
}

}  // namespace zorv::mux::detail
