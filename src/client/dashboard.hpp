#pragma once
// The one in-memory record of what the local dashboard shows: configured addresses, the public
// port, the link state, the players being relayed now, traffic totals and once-a-second rates,
// and the last heartbeat reply. Relay tasks write it from anywhere; the HTTP handlers read it.
// Every operation is safe from any thread: counters and flags are atomics, and the player map
// sits behind its own mutex that is held only for one insert, delete or copy-out.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zorv::client {

// Never changed once stored; readers keep their copy even after the entry is replaced.
struct PlayerInfo {
    std::string Name;
    std::string UUID;
    std::string Addr;  // kept for diagnosis, never shown
    std::chrono::system_clock::time_point ConnectedAt;
};

// Limits of the dashboard's HTTP server; the defaults are the product's.
struct DashboardHttpLimits {
    // The whole request must arrive within this span; an idle kept-alive connection closes then.
    std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(10);
    // The response must be written within this span after the request was read.
    std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(10);
};

class DashboardServer;

class ClientDashboard : public std::enable_shared_from_this<ClientDashboard> {
  public:
    static constexpr std::chrono::seconds rateTickPeriod{1};

    ClientDashboard(const ClientDashboard&) = delete;
    ClientDashboard& operator=(const ClientDashboard&) = delete;
    ~ClientDashboard();

    void SetAssignedPort(std::uint16_t port) { assignedPort.store(port); }
    void AddPlayer(std::string name, std::string uuid, std::string addr);
    void RemovePlayer(const std::string& name);
    void AddBytesIn(std::int64_t n) noexcept {
        bytesIn.fetch_add(n);
        wakeRateTicker();
    }
    void AddBytesOut(std::int64_t n) noexcept {
        bytesOut.fetch_add(n);
        wakeRateTicker();
    }
    void UpdateHeartbeat();
    void SetConnected(bool v) { connected.store(v); }

    // The byte adders as plain callables for the counting writers of the player relay.
    std::function<void(std::int64_t)> BytesInCounter();
    std::function<void(std::int64_t)> BytesOutCounter();

    // Serves the dashboard on `addr` (host:port) on the executor the record was created with.
    // Binds before it returns; a bind failure comes back as the error and nothing is served.
    Error Start(std::string_view addr, DashboardHttpLimits limits = {});
    // The port Start bound (useful with port 0); 0 before a successful Start.
    std::uint16_t listeningPort() const;

    // One step of the rate ticker: the bytes moved since the previous step become the rates.
    // Called by the ticker only (and by tests standing in for it).
    void tickRates() noexcept;

    // Reading side, for the HTTP handlers.
    std::vector<std::shared_ptr<const PlayerInfo>> playerSnapshot() const;
    std::int64_t rateInNow() const noexcept { return rateIn.load(); }
    std::int64_t rateOutNow() const noexcept { return rateOut.load(); }
    std::int64_t bytesInNow() const noexcept { return bytesIn.load(); }
    std::int64_t bytesOutNow() const noexcept { return bytesOut.load(); }
    std::int64_t lastHeartbeatNanos() const noexcept { return lastHeartbeat.load(); }
    bool isConnected() const noexcept { return connected.load(); }
    std::uint16_t assignedPortNow() const noexcept { return assignedPort.load(); }
    const std::string& serverAddress() const noexcept { return serverAddr; }
    const std::string& localAddress() const noexcept { return localAddr; }
    std::chrono::steady_clock::duration uptime() const;

    // The document bodies the HTTP server sends, each followed by a line feed.
    std::string statusJson() const;
    std::string playersJson() const;

  private:
    friend std::shared_ptr<ClientDashboard> NewClientDashboard(boost::asio::any_io_executor,
                                                               std::string, std::string);
    ClientDashboard(boost::asio::any_io_executor executor, std::string server, std::string local);
    void startRateTicker();
    // While no byte moves the rates stay 0 tick after tick, so the ticker rests instead of
    // waking the client every second; the first byte to move wakes it on its one-second grid.
    // After a tick: whether the ticker rests now.
    bool restRateTicker() noexcept;
    void wakeRateTicker() noexcept {
        if (rateTickerResting.load() && rateTickerResting.exchange(false)) endRateTickerRest();
    }
    void endRateTickerRest();

    boost::asio::any_io_executor executor_;

    std::atomic<std::uint16_t> assignedPort{0};
    const std::string serverAddr;
    const std::string localAddr;
    mutable std::mutex playersMutex;
    std::map<std::string, std::shared_ptr<const PlayerInfo>, std::less<>> players;
    std::atomic<std::int64_t> bytesIn{0};
    std::atomic<std::int64_t> bytesOut{0};
    std::atomic<std::int64_t> rateIn{0};
    std::atomic<std::int64_t> rateOut{0};
    std::int64_t lastBytesIn = 0;                // rate ticker only
    std::int64_t lastBytesOut = 0;               // rate ticker only
    std::atomic<bool> rateTickerResting{false};
    // The ticker's timer, shared with the ticker task, which may outlive the record.
    std::shared_ptr<boost::asio::steady_timer> rateTimer;
    std::atomic<std::int64_t> lastHeartbeat{0};  // Unix nanoseconds, 0 = no reply yet
    std::atomic<bool> connected{false};
    const std::chrono::steady_clock::time_point connectedAt;
    std::shared_ptr<DashboardServer> listener;  // set once by Start
};

static_assert(std::atomic<std::int64_t>::is_always_lock_free,
              "byte counters must be lock-free: they run on every relayed write");

// Creates the one dashboard record and starts its once-a-second rate ticker on `executor`.
std::shared_ptr<ClientDashboard> NewClientDashboard(boost::asio::any_io_executor executor,
                                                    std::string serverAddr, std::string localAddr);

// When the ticker whose tick was due at `due` should tick next, seen at `now`: one period later,
// or, when it has fallen behind, the first point of the one-second grid not yet passed (the
// missed ticks are dropped and the next difference spans the longer time).
std::chrono::steady_clock::time_point nextRateTick(std::chrono::steady_clock::time_point due,
                                                   std::chrono::steady_clock::time_point now);

}  // namespace zorv::client
