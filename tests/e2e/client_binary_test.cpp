// The finished client executable, run as a child process: command line, single instance, stop
// signals, the dashboard port, and a player relayed end to end.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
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

const std::string clientBin = ZORV_CLIENT_BIN;
const fs::path lockFile = fs::path(clientBin).parent_path() / ".zorv-client.lock";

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
        ChildProcess client(clientBin, {flag});
        EXPECT_EQ(client.wait(5s), 0);
        EXPECT_TRUE(client.out().empty());
        EXPECT_EQ(client.err(),
                  "Usage of " + clientBin +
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
        ChildProcess client(clientBin, c.args);
        EXPECT_EQ(client.wait(5s), 2) << c.complaint;
        EXPECT_EQ(client.err().rfind(c.complaint + "Usage of ", 0), 0u) << client.err();
        EXPECT_FALSE(fs::exists(lockFile));
    }
}

TEST_F(ClientBinary, StopSignalsSendCloseExitZeroAndReleaseTheLock) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        Background bg;
        RecordingRelay relay(bg);
        ChildProcess client(clientBin, {"-server", relay.address(), "-local", closedPort()});
        ASSERT_TRUE(client.waitForErr("  서버 개방 성공!", 10s)) << client.err();
        EXPECT_TRUE(client.waitForOut("ZORV Client  v1.0.0  2026-07-05\n", 1s)) << client.out();
        std::ifstream lock(lockFile);
        std::string pid;
        lock >> pid;
        EXPECT_EQ(pid, std::to_string(client.pid()));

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
    ChildProcess client(clientBin, {"-server", closedPort()});
    ASSERT_TRUE(client.waitForErr("[Client] 5초 후 재연결 시도...", 10s)) << client.err();
    const auto start = std::chrono::steady_clock::now();
    client.signal(SIGINT);
    EXPECT_EQ(client.wait(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(fs::exists(lockFile));
}

TEST_F(ClientBinary, SecondCopyIsRefusedAndTheFirstKeepsRunning) {
    ChildProcess first(clientBin, {"-server", closedPort()});
    ASSERT_TRUE(first.waitForOut("ZORV Client", 10s));

    ChildProcess second(clientBin, {"-server", closedPort()});
    EXPECT_TRUE(second.waitForOut("아무 키나 누르면 종료합니다...\n", 5s)) << second.out();
    second.closeStdin();
    EXPECT_EQ(second.wait(5s), 1);
    EXPECT_EQ(second.err(), "\n이미 실행 중인 ZORV Client가 있습니다 (PID: " +
                                std::to_string(first.pid()) + ")\n\n");

    EXPECT_TRUE(first.running()) << "the first copy keeps running";
    first.signal(SIGINT);
    EXPECT_EQ(first.wait(5s), 0);
}

TEST_F(ClientBinary, TakenDashboardPortIsReportedAndPlayersStillPass) {
    Background bg;
    EchoGameServer* game = nullptr;
    std::shared_ptr<relay::RelayServer> server;
    std::unique_ptr<EchoGameServer> gameOwner;
    bg.on([&] {
        gameOwner = std::make_unique<EchoGameServer>(bg.io);
        game = gameOwner.get();
        relay::Options options;
        options.listen = "127.0.0.1:0";
        options.bind = "127.0.0.1";
        options.publicHost = "127.0.0.1";
        options.firstPort = 0;
        server = std::make_shared<relay::RelayServer>(bg.io.get_executor(), options);
        EXPECT_FALSE(server->Start());
    });
    boost::system::error_code ec;
    asio::io_context io;
    tcp::acceptor taken(io);
    taken.open(tcp::v4());
    taken.bind({asio::ip::make_address("127.0.0.1"), 18080}, ec);
    if (ec) GTEST_SKIP() << "port 18080 is in use by someone else";
    taken.listen();

    ChildProcess client(clientBin, {"-server", loopback(server->port()), "-local", game->address()},
                        {.mergeStderr = true});
    ASSERT_TRUE(client.waitForOut("  대시보드: http://", 10s)) << client.out();
    const std::string out = client.out();
    const auto failure = out.find("[Client] 대시보드 시작 실패 (계속 진행): ");
    EXPECT_NE(failure, std::string::npos);
    EXPECT_LT(failure, out.find("ZORV Client  v1.0.0"));

    std::smatch port;
    ASSERT_TRUE(
        std::regex_search(out, port, std::regex("외부 접속 주소: 127\\.0\\.0\\.1:([0-9]+)")));
    tcp::socket player(io);
    player.connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(port[1].str()))});
    const auto opening = concat(handshake(769, "h", 1, 2), loginStart("Alex", {}));
    asio::write(player, asio::buffer(opening));
    std::vector<uint8_t> echoed(opening.size());
    asio::read(player, asio::buffer(echoed));
    EXPECT_EQ(echoed, opening);
    EXPECT_TRUE(client.waitForOut("[Player] 접속: Alex", 5s));

    client.signal(SIGINT);
    EXPECT_EQ(client.wait(5s), 0);
    bg.on([&] {
        server->Stop();
        game->stop();
    });
}

}  // namespace
}  // namespace zorv::test
