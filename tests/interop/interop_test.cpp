// Our multiplexer against a stock yamux implementation, in both roles: the Go peer (a child
// process) plays its side of each scenario and exits non-zero on any mismatch it sees; our side
// checks everything it sees too.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "peer_process.hpp"
#include "scenarios.hpp"

namespace zorv::interop {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// 64 MiB each way in the bulk scenario.
constexpr int64_t bulk_size = 64 << 20;
constexpr auto scenario_limit = 60s;

std::string address_of(const tcp::endpoint& endpoint) {
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

struct Outcome {
    Error ours = make_error("the scenario did not finish in time");
    int peer_status = -1;
};

// Connects our session to the peer: as the client to a peer that listens, or as the server of a
// peer that dials our listener.
std::optional<tcp::socket> connect_peer(asio::io_context& io, mux::Role role,
                                        std::optional<PeerProcess>& peer,
                                        const std::vector<std::string>& peer_args) {
    std::vector<std::string> args = peer_args;
    if (role == mux::Role::client) {
        args.insert(args.begin(), {"-role", "server"});
        peer.emplace(args);
        auto address = peer->listening_address(10s);
        if (!address) return std::nullopt;
        auto parts = split_address(*address);
        if (!parts) return std::nullopt;
        tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect({asio::ip::make_address(parts->first), parts->second}, ec);
        if (ec) return std::nullopt;
        return socket;
    }
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    args.insert(args.begin(),
                {"-role", "client", "-connect", address_of(acceptor.local_endpoint())});
    peer.emplace(args);
    std::optional<tcp::socket> accepted;
    acceptor.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
        if (!ec) accepted.emplace(std::move(socket));
    });
    io.run_for(10s);
    io.restart();
    return accepted;
}

// Runs our part of the scenario on the io_context, then ends the session as the peer expects:
// as the client we close it, as the server we wait for the peer to close it.
awaitable<void> play(const Scenario& scenario, Side& side, Outcome& outcome) {
    Error result = co_await scenario.mirror(side);
    if (!result) {
        if (side.is_client()) {
            side.session->close();
        } else if (auto extra = co_await side.session->accept(); extra.ok()) {
            result = make_error("the peer opened a stream after the last words");
        } else if (!extra.error().is(Errc::eof)) {
            result = extra.error().wrap("the session ended with");
        }
    }
    outcome.ours = result;
}

Outcome run(const Scenario& scenario, mux::Role role) {
    asio::io_context io;
    std::optional<PeerProcess> peer;
    Outcome outcome;
    auto socket = connect_peer(
        io, role, peer,
        {"-scenario", scenario.name, "-size", std::to_string(bulk_size), "-timeout", "50s"});
    if (!socket) {
        outcome.ours = make_error("no connection with the peer");
        if (peer) outcome.peer_status = peer->wait(10s);
        return outcome;
    }
    socket->set_option(tcp::no_delay(true));
    std::string peer_address = address_of(socket->remote_endpoint());
    auto session = mux::Session::create(std::move(*socket), role);
    if (!session.ok()) {
        outcome.ours = session.error();
        outcome.peer_status = peer->wait(10s);
        return outcome;
    }
    Side side{*session, role, peer_address, bulk_size};
    asio::co_spawn(io, play(scenario, side, outcome), [&](std::exception_ptr) { io.stop(); });
    io.run_for(scenario_limit);
    // Whatever is left of the session winds down before the peer's verdict is read.
    side.session->close();
    io.restart();
    io.run_for(1s);
    outcome.peer_status = peer->wait(10s);
    return outcome;
}

struct Case {
    const Scenario* scenario;
    mux::Role role;

    std::string name() const {
        std::string text = scenario->name;
        for (char& c : text) {
            if (c == '-') c = '_';
        }
        return text + (role == mux::Role::client ? "_OurClientGoServer" : "_OurServerGoClient");
    }
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name();
}

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const auto& scenario : scenarios()) {
        for (auto role : {mux::Role::client, mux::Role::server}) all.push_back({&scenario, role});
    }
    return all;
}

class Interop : public testing::TestWithParam<Case> {};

TEST_P(Interop, BothSidesSeeWhatTheScenarioPromises) {
    const Scenario& scenario = *GetParam().scenario;
    log::Capture log;
    Outcome outcome = run(scenario, GetParam().role);
    EXPECT_FALSE(outcome.ours) << "our side: " << outcome.ours.message();
    EXPECT_EQ(outcome.peer_status, 0) << "the Go peer failed; its message is above";
    for (const auto& line : log.messages()) {
        EXPECT_EQ(line.find("[ERR]"), std::string::npos) << line;
    }
    if (!scenario.expected_log.empty()) {
        EXPECT_TRUE(log.contains(scenario.expected_log)) << scenario.expected_log;
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Interop, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& param_info) {
                             return param_info.param.name();
                         });

}  // namespace
}  // namespace zorv::interop
