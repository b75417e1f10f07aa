// The control protocol against the stock yamux library: our client against the Go peer playing
// the central server, and the Go peer playing a tunnel client of our relay server.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <numeric>
#include <sstream>
#include <thread>

#include "base/log.hpp"
#include "client/client.hpp"
#include "peer_process.hpp"
#include "relay/relay_server.hpp"
#include "support/background.hpp"
#include "support/mc.hpp"
#include "support/peers.hpp"

namespace zorv::interop {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::Background;

// 8 << 20 is 8388608 bytes, passed to the peer as `-size`; the test expects it to arrive at the
// game server together with the opening packets, which are counted separately in `total`.
constexpr int64_t bulkBytes = 8 << 20;

// Waits up to `limit` for `condition`, checking every few milliseconds.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 5s) {
    // The deadline is fixed once, so the whole wait is bounded by `limit`. A condition that holds
    // at the first check returns true at once, without sleeping.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Short timings keep every step of the test within a few seconds. The 50 ms heartbeat lets the
// peer see its two answered heartbeats almost at once.
client::Timing quick() {
    client::Timing t;
    t.dial = 2s;
    t.assignment = 2s;
    t.heartbeatInterval = 50ms;
    t.heartbeatTimeout = 2s;
    t.reconnectDelay = 100ms;
    t.sniff = 2s;
    t.localDial = 2s;
    return t;
}

TEST(TunnelInterop, OurClientServesTheStockCentralServerAndSendsCloseLast) {
    log::Capture capture;
    // The peer takes the role of the central server and expects the token "s3cret". It gives up on
    // its own after 30s, so a hung test still ends.
    PeerProcess peer({"-role", "server", "-scenario", "tunnel-server", "-token", "s3cret", "-size",
                      std::to_string(bulkBytes), "-timeout", "30s"});
    // If the peer never reports its listening address within 10s, the optional is empty and the
    // ASSERT ends the test before anything dials.
    const auto address = peer.listening_address(10s);
    ASSERT_TRUE(address);

    // Every object bound to `bg.io` is created, used and destroyed only inside `bg.on`, so all of
    // them are handled on that one context.
    Background bg;
    std::unique_ptr<test::EchoGameServer> game;
    std::shared_ptr<client::Client> ours;
    std::atomic<bool> returned{false};
    bg.on([&] {
        game = std::make_unique<test::EchoGameServer>(bg.io);
        ours = std::make_shared<client::Client>(
            bg.io.get_executor(), client::Config{*address, game->address(), "s3cret"}, quick());
        asio::co_spawn(
            bg.io,
            [c = ours, &returned]() -> awaitable<void> {
                co_await c->Run();
                returned = true;
            },
            asio::detached);
    });

    // The peer has seen the handshake and two heartbeats answered, and its player's bytes came
    // back unchanged through our client and the echoing game server.
    const auto opening =
        test::concat(test::handshake(764, "play.example", 25565, 2),
                     test::loginStart("Steve", {0x06, 0x9a, 0x79, 0xf4, 0x44, 0xe9, 0x40, 0x26,
                                                0xbf, 0x2a, 0x3d, 0x4a, 0x6d, 0x5b, 0x9c, 0x21}));
    // The peer's player first sends the Handshake and Login Start, then the bulk bytes. The
    // relayed count is therefore their sum, and the game server must have seen exactly that many.
    const auto total = static_cast<size_t>(bulkBytes) + opening.size();
    EXPECT_EQ(peer.read_line(20s), "relayed " + std::to_string(total));
    bg.on([&] { ours->Stop(); });
    EXPECT_EQ(peer.wait(10s), 0) << "the peer requires 05 00 00 00 00 before the connection ends";
    EXPECT_TRUE(eventually([&] { return returned.load(); }));

    // The game server's counters are read on the background context, where the server itself runs.
    bg.on([&] {
        EXPECT_EQ(game->connections, 1);
        EXPECT_EQ(game->bytes, total);
        // The sniffed Handshake and Login Start reach the game server first, unchanged.
        EXPECT_TRUE(game->firstBytes.size() >= opening.size() &&
                    std::equal(opening.begin(), opening.end(), game->firstBytes.begin()));
        // Teardown happens on the background context, before `bg` goes out of scope: first the
        // game server is stopped and destroyed, then our client pointer is dropped.
        game->stop();
        game.reset();
        ours.reset();
    });
    EXPECT_TRUE(capture.contains("[Player] 접속: Steve (069a79f4-44e9-4026-bf2a-3d4a6d5b9c21)"));
    EXPECT_TRUE(capture.contains("[Player] 퇴장: Steve (069a79f4-44e9-4026-bf2a-3d4a6d5b9c21)"));
}

// Our relay server in this process, listening on free loopback ports.
struct Relay {
    Background bg;
    std::shared_ptr<relay::RelayServer> server;

    // Port 0 for `listen` lets the system choose a free loopback port, and `address()` reads back
    // the port actually bound. The test requires `Start`'s result to test false.
    explicit Relay(const std::string& token) {
        bg.on([&] {
            relay::Options options;
            options.listen = "127.0.0.1:0";
            options.bind = "127.0.0.1";
            options.publicHost = "127.0.0.1";
            options.firstPort = 0;
            options.lastPort = 0;
            options.token = token;
            server = std::make_shared<relay::RelayServer>(bg.io.get_executor(), options);
            EXPECT_FALSE(server->Start());
        });
    }
    // The server is stopped and released on its own context, before `bg` is destroyed.
    ~Relay() {
        bg.on([&] {
            server->Stop();
            server.reset();
        });
    }
    std::string address() const { return test::loopback(server->port()); }
};

// This runs the Go peer as a tunnel client of our relay, dialling the relay's control port with
// the given token.
PeerProcess tunnelClient(const Relay& relay, const std::string& token) {
    return PeerProcess({"-role", "client", "-connect", relay.address(), "-scenario",
                        "tunnel-client", "-token", token, "-timeout", "30s"});
}

TEST(TunnelInterop, OurRelayRefusesAStockClientWithoutTheToken) {
    Relay relay("s3cret");
    // The tokens are a wrong one, an empty one, a proper prefix and one with an extra character.
    // Refusing all four shows that the relay compares the whole token.
    for (const std::string token : {"wrong", "", "s3cre", "s3cret!"}) {
        SCOPED_TRACE(token);
        PeerProcess peer = tunnelClient(relay, token);
        EXPECT_EQ(peer.read_line(10s), "refused invalid token");
        EXPECT_EQ(peer.wait(15s), 0) << "the relay ends the session after the refusal";
    }
}

// The connect is blocking and uses its own io_context. Passing an error code makes a refused
// connection return false instead of throwing.
bool connects(uint16_t port) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

TEST(TunnelInterop, OurRelayCarriesAPlayerToAStockClientAndClosesThePortOnItsCloseFrame) {
    Relay relay("s3cret");
    PeerProcess peer = tunnelClient(relay, "s3cret");
    // The peer prints the assignment once two heartbeats were answered.
    const auto assigned = peer.read_line(10s);
    // `rfind(..., 0) == 0` is a prefix test. `substr(9)` then skips the nine characters of
    // "assigned ", which leaves "<port> <host>".
    ASSERT_TRUE(assigned && assigned->rfind("assigned ", 0) == 0) << assigned.value_or("nothing");
    std::istringstream words(assigned->substr(9));
    uint16_t port = 0;
    std::string host;
    words >> port >> host;
    ASSERT_NE(port, 0) << *assigned;
    EXPECT_EQ(host, "127.0.0.1");

    // The player's Handshake names the assigned public port, just as a real player dialling it
    // would.
    std::vector<uint8_t> sent = test::concat(test::handshake(765, "127.0.0.1", port, 2),
                                             test::loginStart("Alex", std::vector<uint8_t>(16, 7)));
    const size_t opening = sent.size();
    // 1 << 20 appends 1048576 bytes after the opening packets.
    sent.resize(opening + (1 << 20));
    std::iota(sent.begin() + static_cast<std::ptrdiff_t>(opening), sent.end(), uint8_t{0});
    {
        asio::io_context io;
        tcp::socket player(io);
        player.connect({asio::ip::make_address("127.0.0.1"), port});
        // The write runs on its own thread. A blocking write of about 1 MiB from the same thread
        // could fill the socket buffers while nothing reads the echo, and both ends would stall.
        std::thread writer([&] { asio::write(player, asio::buffer(sent)); });
        std::vector<uint8_t> echoed(sent.size());
        boost::system::error_code ec;
        // `read` fills the whole buffer or sets `ec`, so a short echo is reported as an error
        // rather than a partial match.
        asio::read(player, asio::buffer(echoed), ec);
        writer.join();
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_TRUE(echoed == sent) << "the stock client echoes; what came back differs";
    }
    EXPECT_EQ(peer.read_line(10s), "echoed " + std::to_string(sent.size()));
    EXPECT_EQ(peer.read_line(10s), "close sent");
    // Once the peer's close frame has arrived, the relay must stop taking players on that public
    // port. The test polls until a connect there fails.
    EXPECT_TRUE(eventually([&] { return !connects(port); }))
        << "the public port still takes players after the close frame";
    EXPECT_EQ(peer.wait(15s), 0) << "the relay ends the session after the close frame";
}

}  // namespace
}  // namespace zorv::interop
