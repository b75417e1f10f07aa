// The finished client executable, run as a child process: command line, single instance, stop
// signals, the dashboard, and a player relayed end to end.
//
// By default the test runs the native client of this build. With ZORV_CLIENT_EXE set it runs
// that executable instead, started through the program in ZORV_CLIENT_LAUNCHER when that is set:
// scripts/test-windows runs the Windows client this way under Wine, with the peers native.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "relay/relay_server.hpp"
#include "support/background.hpp"
#include "support/child_process.hpp"
#include "support/mc.hpp"
#include "support/peers.hpp"

namespace zorv::test {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string fromEnvironment(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

const std::string clientBin = fromEnvironment("ZORV_CLIENT_EXE", ZORV_CLIENT_BIN);
const std::string launcher = fromEnvironment("ZORV_CLIENT_LAUNCHER", "");
// How the client names itself in its usage listing: the path it was started by, which under
// Wine is the Windows form of that path.
const std::string clientName = fromEnvironment("ZORV_CLIENT_NAME", clientBin.c_str());
const fs::path lockFile = fs::path(clientBin).parent_path() / ".zorv-client.lock";

ChildProcess startClient(std::vector<std::string> args, ChildProcess::Options options = {}) {
    if (launcher.empty()) return {clientBin, args, options};
    args.insert(args.begin(), clientBin);
    return {launcher, args, options};
}

// The process id in the lock file. A native child's must be its own; a Windows process under
// Wine has an id of Wine's own that nothing outside it shows, so there it must be a plain number.
std::string lockedPid(const ChildProcess& client) {
    std::ifstream lock(lockFile);
    std::string pid;
    lock >> pid;
    if (launcher.empty()) {
        EXPECT_EQ(pid, std::to_string(client.pid()));
    } else {
        EXPECT_TRUE(std::regex_match(pid, std::regex("[1-9][0-9]*"))) << pid;
    }
    return pid;
}

// A central server that assigns a port and records the control frames the client sends.
struct RecordingRelay {
    Background& bg;
    std::unique_ptr<ScriptedRelay> relay;
    std::mutex mutex;
    std::vector<shared::MsgType> frames;
    std::atomic<bool> connectionEnded{false};

    explicit RecordingRelay(Background& background) : bg(background) {
        bg.on([this] {
            relay = std::make_unique<ScriptedRelay>(
                bg.io, [this](auto, auto control) -> awaitable<void> {
                    co_await ScriptedRelay::assign(*control, 25555);
                    for (;;) {
                        auto frame = co_await shared::ReadFrame(*control);
                        if (!frame.ok()) break;
                        std::lock_guard lock(mutex);
                        frames.push_back(frame->Type);
                        if (frame->Type == shared::MsgHeartbeat) {
                            shared::Frame ack(shared::MsgHeartbeatACK);
                            (void)co_await shared::WriteFrame(*control, std::move(ack));
                        }
                    }
                    connectionEnded = true;
                });
        });
    }
    std::string address() { return relay->address(); }
    bool sawClose() {
        std::lock_guard lock(mutex);
        return std::find(frames.begin(), frames.end(), shared::MsgClose) != frames.end();
    }
};

// A port where nothing listens: every attempt fails at once.
std::string closedPort() {
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    return loopback(probe.local_endpoint().port());
}

class ClientBinary : public ::testing::Test {
  protected:
    void SetUp() override { fs::remove(lockFile); }
    void TearDown() override { fs::remove(lockFile); }
};

TEST_F(ClientBinary, HelpPrintsTheUsageListingAndTouchesNoLock) {
    for (const char* flag : {"-h", "--help"}) {
        ChildProcess client = startClient({flag});
        EXPECT_EQ(client.wait(5s), 0);
        EXPECT_TRUE(client.out().empty());
        EXPECT_EQ(client.err(),
                  "Usage of " + clientName +
                      ":\n"
                      "  -local string\n    \t로컬 MC 서버 주소 (default \"127.0.0.1:25565\")\n"
                      "  -server string\n    \t중앙 서버 주소 (default \"" ZORV_DEFAULT_SERVER
                      "\")\n"
                      "  -token string\n    \t인증 토큰 (선택)\n");
        EXPECT_FALSE(fs::exists(lockFile));
    }
}

TEST_F(ClientBinary, MalformedCommandLinesExitWithStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string complaint;
    } cases[] = {
        {{"-nope"}, "flag provided but not defined: -nope\n"},
        {{"-local", "x", "-token"}, "flag needs an argument: -token\n"},
        {{"---x"}, "bad flag syntax: ---x\n"},
        {{"-=x"}, "bad flag syntax: -=x\n"},
    };
    for (const auto& c : cases) {
        ChildProcess client = startClient(c.args);
        EXPECT_EQ(client.wait(5s), 2) << c.complaint;
        EXPECT_EQ(client.err().rfind(c.complaint + "Usage of ", 0), 0u) << client.err();
        EXPECT_FALSE(fs::exists(lockFile));
    }
}

TEST_F(ClientBinary, StopSignalsSendCloseExitZeroAndReleaseTheLock) {
    // Wine ends a process outright on SIGTERM; there SIGINT arrives as the console's Ctrl+C.
    std::vector<int> stopSignals{SIGINT};
    if (launcher.empty()) stopSignals.push_back(SIGTERM);
    for (int sig : stopSignals) {
        SCOPED_TRACE(sig);
        Background bg;
        RecordingRelay relay(bg);
        ChildProcess client = startClient({"-server", relay.address(), "-local", closedPort()});
        ASSERT_TRUE(client.waitForErr("  서버 개방 성공!", 10s)) << client.err();
        EXPECT_TRUE(client.waitForOut("ZORV Client  v1.0.0  2026-07-05\n", 1s)) << client.out();
        lockedPid(client);

        client.signal(sig);
        client.signal(sig);  // a second signal during the stop changes nothing
        EXPECT_EQ(client.wait(5s), 0) << client.err();
        for (int i = 0; i < 200 && !relay.connectionEnded; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(relay.sawClose()) << "the relay receives 05 00 00 00 00 before the close";
        EXPECT_FALSE(fs::exists(lockFile));
        const std::string err = client.err();
        EXPECT_NE(err.find("[Client] 종료 시그널 수신"), std::string::npos);
        EXPECT_EQ(err.find("[Client] 종료 시그널 수신"), err.rfind("[Client] 종료 시그널 수신"));
    }
}

TEST_F(ClientBinary, SignalDuringTheReconnectWaitExitsAtOnce) {
    ChildProcess client = startClient({"-server", closedPort()});
    ASSERT_TRUE(client.waitForErr("[Client] 5초 후 재연결 시도...", 10s)) << client.err();
    const auto start = std::chrono::steady_clock::now();
    client.signal(SIGINT);
    EXPECT_EQ(client.wait(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(fs::exists(lockFile));
}

TEST_F(ClientBinary, SecondCopyIsRefusedAndTheFirstKeepsRunning) {
    ChildProcess first = startClient({"-server", closedPort()});
    ASSERT_TRUE(first.waitForOut("ZORV Client", 10s));
    const std::string pid = lockedPid(first);

    ChildProcess second = startClient({"-server", closedPort()});
    EXPECT_TRUE(second.waitForOut("아무 키나 누르면 종료합니다...\n", 5s)) << second.out();
    second.closeStdin();
    EXPECT_EQ(second.wait(5s), 1);
    EXPECT_EQ(second.err(), "\n이미 실행 중인 ZORV Client가 있습니다 (PID: " + pid + ")\n\n");

    EXPECT_TRUE(first.running()) << "the first copy keeps running";
    first.signal(SIGINT);
    EXPECT_EQ(first.wait(5s), 0);
}

// The relay server and a game server that echoes, both on loopback.
class RelayedClientBinary : public ClientBinary {
  protected:
    void SetUp() override {
        ClientBinary::SetUp();
        bg.on([&] {
            game = std::make_unique<EchoGameServer>(bg.io);
            relay::Options options;
            options.listen = "127.0.0.1:0";
            options.bind = "127.0.0.1";
            options.publicHost = "127.0.0.1";
            options.firstPort = 0;
            server = std::make_shared<relay::RelayServer>(bg.io.get_executor(), options);
            EXPECT_FALSE(server->Start());
        });
    }
    void TearDown() override {
        bg.on([&] {
            server->Stop();
            game->stop();
        });
        ClientBinary::TearDown();
    }

    ChildProcess startRelayedClient() {
        return startClient({"-server", loopback(server->port()), "-local", game->address()},
                           {.mergeStderr = true});
    }

    // A player joins through the public port the client was given and the game's echo comes
    // back; the client logs the player by name.
    void relayOnePlayer(const ChildProcess& client) {
        const std::string out = client.out();
        std::smatch port;
        ASSERT_TRUE(
            std::regex_search(out, port, std::regex("외부 접속 주소: 127\\.0\\.0\\.1:([0-9]+)")))
            << out;
        tcp::socket player(io);
        player.connect(
            {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(port[1].str()))});
        const auto opening = concat(handshake(769, "h", 1, 2), loginStart("Alex", {}));
        asio::write(player, asio::buffer(opening));
        std::vector<uint8_t> echoed(opening.size());
        asio::read(player, asio::buffer(echoed));
        EXPECT_EQ(echoed, opening);
        EXPECT_TRUE(client.waitForOut("[Player] 접속: Alex", 5s)) << client.out();
    }

    Background bg;
    std::unique_ptr<EchoGameServer> game;
    std::shared_ptr<relay::RelayServer> server;
    asio::io_context io;
};

TEST_F(RelayedClientBinary, DashboardAnswersOnLoopbackAndAPlayerIsRelayed) {
    ChildProcess client = startRelayedClient();
    ASSERT_TRUE(client.waitForOut("  서버 개방 성공!", 10s)) << client.out();
    if (client.out().find("[Client] 대시보드 시작 실패") != std::string::npos) {
        GTEST_SKIP() << "port 18080 is in use by someone else";
    }

    tcp::socket browser(io);
    browser.connect({asio::ip::make_address("127.0.0.1"), 18080});
    asio::write(browser, asio::buffer(std::string_view(
                             "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:18080\r\n"
                             "Connection: close\r\n\r\n")));
    std::string reply;
    boost::system::error_code ec;
    asio::read(browser, asio::dynamic_buffer(reply), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\n\r\nGIF89a"), std::string::npos) << reply;

    relayOnePlayer(client);
    client.signal(SIGINT);
    EXPECT_EQ(client.wait(5s), 0);
    EXPECT_FALSE(fs::exists(lockFile));
}

TEST_F(RelayedClientBinary, TakenDashboardPortIsReportedAndPlayersStillPass) {
    boost::system::error_code ec;
    tcp::acceptor taken(io);
    taken.open(tcp::v4());
    // Past a connection to the dashboard of an earlier test; a listener is still refused.
    taken.set_option(tcp::acceptor::reuse_address(true));
    taken.bind({asio::ip::make_address("127.0.0.1"), 18080}, ec);
    if (ec) GTEST_SKIP() << "port 18080 is in use by someone else";
    taken.listen();

    ChildProcess client = startRelayedClient();
    ASSERT_TRUE(client.waitForOut("  대시보드: http://", 10s)) << client.out();
    const std::string out = client.out();
    const auto failure = out.find("[Client] 대시보드 시작 실패 (계속 진행): ");
    EXPECT_NE(failure, std::string::npos);
    EXPECT_LT(failure, out.find("ZORV Client  v1.0.0"));

    relayOnePlayer(client);
    client.signal(SIGINT);
    EXPECT_EQ(client.wait(5s), 0);
}

}  // namespace
}  // namespace zorv::test
