#include "client/dashboard.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/dashboard_server.hpp"

namespace zorv::client {

namespace asio = boost::asio;
using std::chrono::steady_clock;

ClientDashboard::ClientDashboard(asio::any_io_executor executor, std::string server,
                                 std::string local)
    : executor_(std::move(executor)),
      serverAddr(std::move(server)),
      localAddr(std::move(local)),
      rateTimer(std::make_shared<asio::steady_timer>(executor_)),
      connectedAt(steady_clock::now()) {}

ClientDashboard::~ClientDashboard() {
    rateTimer->cancel();  // a resting ticker finds the record gone and ends
}

std::shared_ptr<ClientDashboard> NewClientDashboard(asio::any_io_executor executor,
                                                    std::string serverAddr, std::string localAddr) {
    std::shared_ptr<ClientDashboard> dashboard(
        new ClientDashboard(std::move(executor), std::move(serverAddr), std::move(localAddr)));
    dashboard->startRateTicker();
    return dashboard;
}

steady_clock::time_point nextRateTick(steady_clock::time_point due, steady_clock::time_point now) {
    auto next = due + ClientDashboard::rateTickPeriod;
    if (next > now) return next;
    auto behind = (now - next) / ClientDashboard::rateTickPeriod + 1;
    return next + behind * ClientDashboard::rateTickPeriod;
}

void ClientDashboard::startRateTicker() {
    // The ticker holds the record weakly so that a record dropped by a test lets it end; the
    // product's record lives as long as the process.
    auto ticker = [](std::weak_ptr<ClientDashboard> weak,
                     std::shared_ptr<asio::steady_timer> timer) -> asio::awaitable<void> {
        auto due = steady_clock::now() + rateTickPeriod;
        for (;;) {
            timer->expires_at(due);
            (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
            bool resting = false;
            if (auto self = weak.lock()) {
                self->tickRates();
                resting = self->restRateTicker();
            } else {
                co_return;
            }
            if (resting) {
                timer->expires_at(steady_clock::time_point::max());
                (void)co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
                if (weak.expired()) co_return;
            }
            due = nextRateTick(due, steady_clock::now());
        }
    };
    asio::co_spawn(executor_, ticker(weak_from_this(), rateTimer), asio::detached);
}

bool ClientDashboard::restRateTicker() noexcept {
    if (rateIn.load() != 0 || rateOut.load() != 0) return false;
    rateTickerResting.store(true);
    // An adder that ran before the store did not see it: look at the totals once more.
    if (bytesIn.load() == lastBytesIn && bytesOut.load() == lastBytesOut) return true;
    // Whoever turns the flag back first owns the wake-up: when an adder did, its wake-up is on
    // its way and the ticker must wait for it.
    return !rateTickerResting.exchange(false);
}

void ClientDashboard::endRateTickerRest() {
    // The timer belongs to the ticker's executor; the adder may run anywhere.
    asio::post(executor_, [timer = rateTimer] { timer->cancel(); });
}

void ClientDashboard::tickRates() noexcept {
    std::int64_t curIn = bytesIn.load();
    std::int64_t curOut = bytesOut.load();
    rateIn.store(curIn - lastBytesIn);
    rateOut.store(curOut - lastBytesOut);
    lastBytesIn = curIn;
    lastBytesOut = curOut;
}

void ClientDashboard::AddPlayer(std::string name, std::string uuid, std::string addr) {
    auto connectedTime = std::chrono::system_clock::now();
    std::shared_ptr<const PlayerInfo> record = std::make_shared<PlayerInfo>(
        PlayerInfo{name, std::move(uuid), std::move(addr), connectedTime});
    std::shared_ptr<const PlayerInfo> previous;  // released after the lock
    std::lock_guard lock(playersMutex);
    auto& slot = players[std::move(name)];
    previous = std::exchange(slot, std::move(record));
}

void ClientDashboard::RemovePlayer(const std::string& name) {
    std::shared_ptr<const PlayerInfo> previous;
    std::lock_guard lock(playersMutex);
    auto it = players.find(name);
    if (it == players.end()) return;
    previous = std::move(it->second);
    players.erase(it);
}

std::vector<std::shared_ptr<const PlayerInfo>> ClientDashboard::playerSnapshot() const {
    std::vector<std::shared_ptr<const PlayerInfo>> out;
    std::lock_guard lock(playersMutex);
    out.reserve(players.size());
    for (const auto& [name, record] : players) out.push_back(record);
    return out;
}

void ClientDashboard::UpdateHeartbeat() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    lastHeartbeat.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

std::function<void(std::int64_t)> ClientDashboard::BytesInCounter() {
    return [self = shared_from_this()](std::int64_t n) { self->AddBytesIn(n); };
}

std::function<void(std::int64_t)> ClientDashboard::BytesOutCounter() {
    return [self = shared_from_this()](std::int64_t n) { self->AddBytesOut(n); };
}

steady_clock::duration ClientDashboard::uptime() const {
    return steady_clock::now() - connectedAt;
}

}  // namespace zorv::client
