#pragma once
// The relay link: one connection to the central server at a time, with its multiplexed session,
// control stream, heartbeat and player streams; reconnects by itself until stopped.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/event.hpp"
#include "base/io.hpp"
#include "client/dashboard.hpp"
#include "multiplexer/session.hpp"
#include "shared/config.hpp"

namespace zorv::client {

struct Config {
    std::string ServerAddr;   // central server, host:port
    std::string LocalMCAddr;  // local game server, host:port
    std::string Token;        // empty for none
};

// The relay link's time spans. The defaults are the product's; tests shorten them.
struct Timing {
    using duration = std::chrono::steady_clock::duration;
    duration dial = std::chrono::seconds(10);
    duration assignment = std::chrono::seconds(10);
    duration heartbeatInterval = shared::HeartbeatInterval;
    duration heartbeatTimeout = shared::HeartbeatTimeout;
    duration reconnectDelay = std::chrono::seconds(5);
    duration sniff = std::chrono::seconds(shared::PeekTimeoutSeconds);
    duration localDial = std::chrono::seconds(5);
    mux::Settings session;  // the client's fixed settings
};

// Where the dashboard is served; the success block names it.
inline constexpr const char* dashboardAddr = "127.0.0.1:18080";

// The errors of one attempt's two tasks; the attempt ends on the first. Later ones find room
// and are dropped, so no task ever waits to report.
struct ErrorQueue {
    explicit ErrorQueue(const boost::asio::any_io_executor& executor) : ready(executor) {}
    void put(Error error) {
        if (ready.fired()) return;
        first = std::move(error);
        ready.fire();
    }
    Event ready;
    Error first;
};

class Client {
  public:
    // New: the client and its dashboard record, built from the configured addresses.
    Client(boost::asio::any_io_executor executor, Config cfg, Timing timing = {});

    // Runs attempts until Stop; each failure is logged and retried after the reconnect delay.
    awaitable<void> Run();
    // Requests the stop; returns at once. Call on the io_context's thread, at most once.
    void Stop();

    ClientDashboard& dashboard() noexcept { return *dashboard_; }
    const std::shared_ptr<ClientDashboard>& sharedDashboard() const noexcept { return dashboard_; }

  private:
    awaitable<Error> connectAndServe();
    awaitable<Error> serve(const std::shared_ptr<mux::Session>& session);
    awaitable<void> runHeartbeat(std::shared_ptr<mux::Stream> stream,
                                 std::shared_ptr<ErrorQueue> errCh);
    awaitable<void> acceptDataStreams(std::shared_ptr<mux::Session> session,
                                      std::shared_ptr<ErrorQueue> errCh, std::string localAddr);
    awaitable<void> handleDataStream(std::shared_ptr<mux::Stream> stream, std::string localAddr);

    boost::asio::any_io_executor executor_;
    const Config cfg;
    const Timing timing_;
    std::shared_ptr<mux::Stream> controlStream;
    std::shared_ptr<mux::Session> dataSession;  // owns the connection to the central server
    std::uint16_t assignedPort = 0;
    Event done;
    std::shared_ptr<ClientDashboard> dashboard_;
};

}  // namespace zorv::client
