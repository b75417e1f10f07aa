// The session and stream operations: each asks the core, waits where the core says so, and
// lets the driver write what the core handed over.

#include "multiplexer/session.hpp"

#include <fmt/format.h>

#include "multiplexer/driver.hpp"

namespace zorv::mux {

using detail::Waiter;
using detail::WriteOp;

namespace {

// The address comes back empty when remote_endpoint fails. A v4-mapped IPv6 address is shown as
// plain IPv4 without brackets.
std::string address_text(const boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    if (ec) return {};
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

}  // namespace

// --- Session ---

Result<std::shared_ptr<Session>> Session::create(boost::asio::ip::tcp::socket socket, Role role,
                                                 Settings settings) {
    // Bad settings return their error before the socket is changed.
    if (Error e = check(settings)) return e;
    boost::system::error_code ignored;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    // Frames are written straight from the calling code; a full socket must not block it.
    socket.non_blocking(true, ignored);
    std::string remote = address_text(socket);
    auto driver =
        std::make_shared<detail::Driver>(std::move(socket), role, settings, std::move(remote));
    // The driver starts before the Session exists, and later changes made through the session are
    // written from the calling code.
    driver->start();
    return std::make_shared<Session>(std::move(driver));
}

Session::Session(std::shared_ptr<detail::Driver> driver) : driver_(std::move(driver)) {}

// The Driver lives on while streams or running operations still hold it. This only shuts the
// session down.
Session::~Session() {
    driver_->close();
}

awaitable<Result<std::shared_ptr<Stream>>> Session::open() {
    // Each operation keeps its own copy of the driver, so the Driver survives even if the Session
    // is destroyed while it waits.
    auto driver = driver_;
    auto& core = driver->core();
    Waiter waiter(*driver);
    // The loop repeats until open_refused gives an error or take_open_slot succeeds. The waiter is
    // handed to the core for the wake.
    for (;;) {
        if (Error e = core.open_refused()) co_return e;
        if (core.take_open_slot(&waiter)) break;
        co_await waiter.wait();
    }
    WriteOp op(&waiter);
    auto stream = core.open_stream(Clock::now(), op);
    if (!stream.ok()) co_return stream.error();
    driver->sync();
    co_await driver->wait(op, waiter);
    // The core is told the open failed before the write error is returned.
    if (op.result) {
        core.open_failed();
        co_return op.result;
    }
    co_return std::make_shared<Stream>(driver, std::move(*stream));
}

awaitable<Result<std::shared_ptr<Stream>>> Session::accept() {
    auto driver = driver_;
    auto& core = driver->core();
    Waiter waiter(*driver);
    std::shared_ptr<detail::StreamData> stream;
    for (;;) {
        if (core.is_shutdown()) co_return core.shutdown_cause();
        stream = core.take_accepted(&waiter);
        if (stream) break;
        co_await waiter.wait();
    }
    WriteOp op(&waiter);
    // If grant hands over no frame, the stream is returned without waiting for a write.
    if (core.grant(*stream, Clock::now(), op)) {
        driver->sync();
        co_await driver->wait(op, waiter);
        if (op.result) co_return op.result;
    }
    co_return std::make_shared<Stream>(driver, std::move(stream));
}

awaitable<Result<std::chrono::nanoseconds>> Session::ping() {
    auto driver = driver_;
    auto& core = driver->core();
    Waiter waiter(*driver);
    detail::PingWait ping;
    ping.waiter = &waiter;
    WriteOp op(&waiter);
    // The value lets the ping be cancelled if its frame fails to write. ping_written receives the
    // time taken after the frame has been written.
    uint32_t value = core.start_ping(ping, Clock::now(), op);
    driver->sync();
    co_await driver->wait(op, waiter);
    if (op.result) {
        core.cancel_ping(value);
        co_return op.result;
    }
    core.ping_written(value, ping, Clock::now());
    driver->sync();
    while (!ping.done) co_await waiter.wait();
    if (ping.result) co_return ping.result;
    co_return std::chrono::duration_cast<std::chrono::nanoseconds>(ping.rtt);
}

void Session::close() {
    driver_->close();
}

void Session::close_connection() {
    driver_->close_connection();
}

Error Session::shutdown_cause() const {
    return driver_->core().shutdown_cause();
}

bool Session::is_closed() const {
    return driver_->core().is_shutdown();
}

std::string Session::remote_address() const {
    return driver_->remote_address();
}

// --- Stream ---

Stream::Stream(std::shared_ptr<detail::Driver> driver, std::shared_ptr<detail::StreamData> data)
    : driver_(std::move(driver)), data_(std::move(data)) {}

Stream::~Stream() = default;

awaitable<Result<size_t>> Stream::read_some(std::span<uint8_t> buffer) {
    // An empty buffer returns 0 before anything else, including a stored grant error.
    if (buffer.empty()) co_return size_t{0};
    // std::exchange hands out a stored grant error once, then clears it.
    if (Error e = std::exchange(read_error_, Error())) co_return e;
    auto& core = driver_->core();
    Waiter waiter(*driver_);
    for (;;) {
        // r.wait means no bytes or end of stream yet. Once woken, the read asks the core again.
        auto r = core.read(*data_, buffer, Clock::now(), &waiter);
        if (r.wait) {
            driver_->sync();  // arms the timer for the read deadline
            co_await waiter.wait();
            continue;
        }
        if (r.error) co_return r.error;
        WriteOp op(&waiter);
        // The grant after a read is written before the bytes are returned, so the read waits for
        // that write.
        if (core.grant(*data_, Clock::now(), op)) {
            driver_->sync();
            co_await driver_->wait(op, waiter);
            // The bytes are the caller's now; a failed grant shows at the next read.
            if (op.result && !op.result.is(MuxErrc::session_shutdown)) read_error_ = op.result;
        }
        co_return r.n;
    }
}

awaitable<Error> Stream::write(std::span<const uint8_t> data) {
    // Writes go one at a time; the lock passes straight to the oldest waiting writer.
    if (writing_) {
        // turn lives in this coroutine's frame, so its pointer in the queue stays valid while the
        // coroutine is parked.
        Waiter turn(*driver_);
        write_queue_.push_back(&turn);
        co_await turn.wait();
    } else {
        writing_ = true;
    }
    Error result = co_await write_all(data);
    // writing_ stays true while the turn is passed on. A write arriving between the wake and the
    // resumption therefore queues behind the woken writer instead of going ahead of it.
    if (write_queue_.empty()) {
        writing_ = false;
    } else {
        Waiter* next = write_queue_.front();
        write_queue_.pop_front();
        next->wake();
    }
    co_return result;
}

awaitable<Error> Stream::write_all(std::span<const uint8_t> data) {
    auto& core = driver_->core();
    Waiter waiter(*driver_);
    size_t written = 0;
    while (written < data.size()) {
        WriteOp op(&waiter);
        // write_data may take only part of the rest, or ask to wait, presumably for window. The
        // bytes count as written only after the frame's write completes.
        auto step = core.write_data(*data_, data.subspan(written), Clock::now(), op, &waiter);
        if (step.error) co_return step.error;
        if (step.wait) {
            co_await waiter.wait();
            continue;
        }
        driver_->sync();
        co_await driver_->wait(op, waiter);
        if (op.result) co_return op.result;
        core.data_written(*data_, step.n);
        written += step.n;
    }
    co_return Error();
}

awaitable<void> Stream::close() {
    auto& core = driver_->core();
    Waiter waiter(*driver_);
    WriteOp op(&waiter);
    // When close_stream returns false, nothing is sent and nothing is awaited.
    if (!core.close_stream(*data_, Clock::now(), op)) co_return;
    driver_->sync();
    co_await driver_->wait(op, waiter);
    // close_done runs whether or not the FIN's write succeeded, and the result is ignored.
    core.close_done(*data_);
}

void Stream::set_read_deadline(TimePoint deadline) {
    driver_->core().set_read_deadline(*data_, deadline);
}

std::string Stream::remote_address() const {
    return driver_->remote_address();
}

uint32_t Stream::id() const {
    return data_->id;
}

}  // namespace zorv::mux
