#pragma once
// The companion relay server: what a tunnel client relies on from its central server. It accepts
// clients, runs a multiplexed session in the server role with each, checks the token, gives each
// client a public port of its own from a range, and carries every player who connects to that
// port to the client as a stream of its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "base/error.hpp"
#include "base/io.hpp"
#include "multiplexer/settings.hpp"
#include "shared/config.hpp"

namespace zorv::relay {

struct Options {
    std::string listen = "0.0.0.0:19132";  // where clients connect
    std::string token;                     // empty: any token is accepted
    std::string publicHost;                // reported to clients as the players' address
    std::uint16_t firstPort = shared::PublicPortRangeStart;
    std::uint16_t lastPort = shared::PublicPortRangeEnd;
    std::string bind = "0.0.0.0";  // where the public ports listen
    std::size_t maxPlayersPerClient = shared::MaxPlayersPerClient;
    std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(10);
    // A client that sends nothing on its control stream for this long is gone (it heartbeats
    // every 15 s).
    std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(60);
    mux::Settings session;
};

// "25500-25600" → first and last port.
Result<std::pair<std::uint16_t, std::uint16_t>> parsePortRange(std::string_view text);

class RelayServer : public std::enable_shared_from_this<RelayServer> {
  public:
    RelayServer(boost::asio::any_io_executor executor, Options options);

    // Binds the client listener and starts serving; the bind error comes back.
    Error Start();
    // The client listener's port (useful when listening on port 0).
    std::uint16_t port() const;
    // Stops accepting and ends every client's session, public port and players.
    void Stop();

  private:
    struct ClientLink;

    awaitable<void> acceptClients();
    awaitable<void> serveClient(boost::asio::ip::tcp::socket socket);
    awaitable<void> acceptPlayers(std::shared_ptr<ClientLink> link);
    awaitable<void> relayPlayer(std::shared_ptr<ClientLink> link,
                                boost::asio::ip::tcp::socket player);
    Result<boost::asio::ip::tcp::acceptor> takePublicPort();

    boost::asio::any_io_executor executor_;
    Options options_;
    boost::asio::ip::tcp::acceptor listener_;
    std::set<std::shared_ptr<ClientLink>> links_;
    bool stopped_ = false;
};

}  // namespace zorv::relay
