// The relay link against scripted central servers on loopback: the handshake, refusals,
// heartbeats, reconnects and stops, with shortened time spans.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "client/client.hpp"
#include "support/peers.hpp"
#include "support/run.hpp"
#include "support/tunnel.hpp"

namespace zorv::client {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::ScriptedRelay;
using ::testing::Contains;
using ::testing::HasSubstr;

// Time spans shortened so that deadlines, heartbeats and retries happen within a test's run time:
// heartbeats every 60ms with a 200ms timeout, and a retry 100ms after a failed attempt.
Timing quick() {
    Timing t;
    t.dial = 1s;
    t.assignment = 300ms;
    t.heartbeatInterval = 60ms;
    t.heartbeatTimeout = 200ms;
    t.reconnectDelay = 100ms;
    t.sniff = 300ms;
    t.localDial = 1s;
    return t;
}

// Starts the client with quick() timings unless a test passes its own.
struct Running : test::RunningClient {
    Running(asio::io_context& ctx, Config cfg, Timing timing = quick())
        : RunningClient(ctx, std::move(cfg), timing) {}
};

Config config(const std::string& server, std::string token = "") {
    return Config{server, "127.0.0.1:1", std::move(token)};
}

// Serves heartbeats with `reply` until the session ends.
ScriptedRelay::Script assignThenAnswer(shared::MsgType reply, std::vector<uint8_t> payload = {}) {
    // Assigns port 25500, then answers each heartbeat with reply and payload; a failed read ends
    // the script, and with it the session.
    return [reply, payload](std::shared_ptr<mux::Session>,
                            std::shared_ptr<mux::Stream> control) -> awaitable<void> {
        co_await ScriptedRelay::assign(*control, 25500);
        for (;;) {
            auto frame = co_await shared::ReadFrame(*control);
            if (!frame.ok()) co_return;
            if (frame->Type == shared::MsgHeartbeat) {
                (void)co_await shared::WriteFrame(*control, shared::Frame{reply, payload});
            }
        }
    };
}

// The relay keeps the session open for 1s after assigning, so the client is still connected when
// the dashboard is checked.
TEST(RelayLink, HandshakeCarriesTheTokenAndTheSuccessBlockNamesTheAddress) {
    log::Capture capture;
    test::run([&](asio::io_context& io) -> awaitable<void> {
        ScriptedRelay relay(io, [](auto, auto control) -> awaitable<void> {
            co_await ScriptedRelay::assign(*control, 25500, "play.example");
            co_await test::pause(1s);
        });
        Running running(io, config(relay.address(), "s3cret"));
        EXPECT_TRUE(
            co_await test::eventually([&] { return running.client->dashboard().isConnected(); }));
        EXPECT_EQ(running.client->dashboard().assignedPortNow(), 25500);
        co_await running.stop();

        EXPECT_EQ(relay.handshakes.size(), 1u);
        if (!relay.handshakes.empty()) {
            EXPECT_EQ(relay.handshakes[0].Type, shared::MsgHandshake);
            // The whole handshake payload is compared byte for byte, which fixes how the token is
            // encoded in it.
            const std::vector<uint8_t> want = {0, 6, 's', '3', 'c', 'r', 'e', 't', 0x63, 0xDD};
            EXPECT_EQ(relay.handshakes[0].Payload, want);
        }
    });
    // The success block is framed by two identical rule lines of 47 '═' characters; the block's
    // first rule is located and the five lines after it are checked.
    const std::string rule = [] {
        std::string r;
        for (int i = 0; i < 47; ++i) r += "═";
        return r;
    }();
    auto messages = capture.messages();
    auto start = std::find(messages.begin(), messages.end(), rule);
    ASSERT_NE(start, messages.end());
    // Six lines are needed from the first rule on: the opening rule, four text lines, and the
    // closing rule.
    ASSERT_GE(messages.end() - start, 6);
    EXPECT_EQ(start[1], "  서버 개방 성공!");
    EXPECT_EQ(start[2], "  외부 접속 주소: play.example:25500");
    EXPECT_EQ(start[3], "  로컬 MC 서버: 127.0.0.1:1");
    EXPECT_EQ(start[4], "  대시보드: http://127.0.0.1:18080/dashboard");
    EXPECT_EQ(start[5], rule);
}

// Each refused assignment ends the attempt, and the client tries again after the reconnect delay;
// at least three attempts show the cycle repeats.
TEST(RelayLink, RefusedAssignmentIsRetriedAfterEachDelay) {
    log::Capture capture;
    test::run([&](asio::io_context& io) -> awaitable<void> {
        ScriptedRelay relay(io, [](auto, auto control) -> awaitable<void> {
            auto payload = shared::PortAssignment{0, false, "", "invalid token"}.Marshal();
            (void)co_await shared::WriteFrame(*control,
                                              shared::Frame{shared::MsgPortAssign, *payload});
            co_await test::pause(1s);
        });
        Running running(io, config(relay.address()));
        EXPECT_TRUE(co_await test::eventually([&] { return relay.attempts >= 3; }));
        co_await running.stop();
        EXPECT_FALSE(running.client->dashboard().isConnected());
    });
    auto messages = capture.messages();
    auto refusals = std::count(messages.begin(), messages.end(),
                               std::string("[Client] 연결 종료: 포트 할당 거부: invalid token"));
    // Only two refusals are required because the third attempt may be stopped before its refusal
    // is logged.
    EXPECT_GE(refusals, 2);
    auto first = std::find(messages.begin(), messages.end(),
                           std::string("[Client] 연결 종료: 포트 할당 거부: invalid token"));
    // The reconnect notice must be the very next log line after the first refusal.
    ASSERT_NE(first + 1, messages.end());
    EXPECT_EQ(first[1], "[Client] 5초 후 재연결 시도...");
}

// Each way an attempt can fail is logged with its own context; every case gets a fresh Capture and
// event loop so that messages cannot leak between cases.
TEST(RelayLink, AttemptErrorsCarryTheirContext) {
    auto silent = [](auto, auto) -> awaitable<void> { co_await test::pause(2s); };
    auto replyWith = [](shared::MsgType type, std::vector<uint8_t> payload) {
        return [type, payload](auto, std::shared_ptr<mux::Stream> control) -> awaitable<void> {
            (void)co_await shared::WriteFrame(*control, shared::Frame{type, payload});
            co_await test::pause(2s);
        };
    };
    auto assignOnly = [](auto, std::shared_ptr<mux::Stream> control) -> awaitable<void> {
        co_await ScriptedRelay::assign(*control, 25500);
        co_await test::pause(2s);
    };
    struct Case {
        const char* name;
        ScriptedRelay::Script script;
        const char* logged;
    };
    // Timeouts come from quick(): 300ms for the silent server's assignment, and 200ms for an
    // unanswered heartbeat.
    const std::vector<Case> cases = {
        {"silent server", silent,
         "[Client] 연결 종료: 포트 할당 응답 수신 실패: i/o deadline reached"},
        {"wrong reply type", replyWith(shared::MsgHeartbeatACK, {}),
         "[Client] 연결 종료: 예상치 못한 응답: type=0x04"},
        {"short assignment", replyWith(shared::MsgPortAssign, {1, 2}),
         "[Client] 연결 종료: 포트 할당 응답 파싱 실패: port assignment payload too short"},
        {"unanswered heartbeat", assignOnly,
         "[Client] 연결 종료: heartbeat recv: i/o deadline reached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture capture;
        test::run([&](asio::io_context& io) -> awaitable<void> {
            ScriptedRelay relay(io, c.script);
            Running running(io, config(relay.address()));
            EXPECT_TRUE(co_await test::eventually([&] { return capture.contains(c.logged); }));
            co_await running.stop();
        });
    }
}

// Any frame received in answer to a heartbeat keeps the link up, even a Close; an unexpected type
// is only logged.
TEST(RelayLink, HeartbeatRepliesOfAnyTypeKeepTheLinkAndUpdateTheDashboard) {
    log::Capture capture;
    test::run([&](asio::io_context& io) -> awaitable<void> {
        ScriptedRelay relay(io, assignThenAnswer(shared::MsgClose));
        Running running(io, config(relay.address()));
        auto& dashboard = running.client->dashboard();
        EXPECT_TRUE(co_await test::eventually([&] { return dashboard.lastHeartbeatNanos() != 0; }));
        // 300ms at a 60ms interval allows about five heartbeats, each answered with Close, and a
        // single attempt shows none of them ended the link.
        co_await test::pause(300ms);  // several heartbeat rounds
        EXPECT_TRUE(dashboard.isConnected());
        EXPECT_EQ(relay.attempts, 1);
        co_await running.stop();
    });
    EXPECT_TRUE(capture.contains("[Heartbeat] 예상치 못한 메시지: type=0x05"));
}

// A heartbeat acknowledgement that carries a payload still counts, so the link stays on its first
// attempt.
TEST(RelayLink, AcknowledgementWithPayloadIsAccepted) {
    test::run([&](asio::io_context& io) -> awaitable<void> {
        ScriptedRelay relay(io, assignThenAnswer(shared::MsgHeartbeatACK, {1, 2, 3}));
        Running running(io, config(relay.address()));
        auto& dashboard = running.client->dashboard();
        EXPECT_TRUE(co_await test::eventually([&] { return dashboard.lastHeartbeatNanos() != 0; }));
        co_await test::pause(200ms);
        EXPECT_EQ(relay.attempts, 1);
        co_await running.stop();
    });
}

// Stopping a serving client sends Close on the control stream before the connection ends, finishes
// in under 1s, and does not start another attempt.
TEST(RelayLink, StopWhileServingSendsCloseBeforeTheConnectionEnds) {
    log::Capture capture;
    test::run([&](asio::io_context& io) -> awaitable<void> {
        std::vector<shared::MsgType> received;
        bool sawEnd = false;
        // The script records every frame type until its read fails, then sets sawEnd, so the check
        // below sees the complete list.
        ScriptedRelay relay(io, [&](auto, auto control) -> awaitable<void> {
            co_await ScriptedRelay::assign(*control, 25501);
            for (;;) {
                auto frame = co_await shared::ReadFrame(*control);
                if (!frame.ok()) break;
                received.push_back(frame->Type);
            }
            sawEnd = true;
        });
        Running running(io, config(relay.address()));
        EXPECT_TRUE(
            co_await test::eventually([&] { return running.client->dashboard().isConnected(); }));
        auto took = co_await running.stop();
        EXPECT_LT(took, 1s);
        EXPECT_TRUE(co_await test::eventually([&] { return sawEnd; }));
        EXPECT_THAT(received, Contains(shared::MsgClose));
        EXPECT_FALSE(running.client->dashboard().isConnected());
    });
    EXPECT_TRUE(capture.contains("[Client] 연결 종료: data stream accept: "));
    auto messages = capture.messages();
    // The reconnect notice may still be logged last, but only one connecting line appears, so no
    // new attempt follows the stop.
    EXPECT_EQ(messages.back(), "[Client] 5초 후 재연결 시도...");
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) {
                                return m.starts_with("[Client] 중앙 서버 연결 중: ");
                            }),
              1)
        << "no new attempt after a stop";
}

// With a 10s reconnect delay, a stop that returns in under 500ms must interrupt the wait rather
// than sleep through it.
TEST(RelayLink, StopWhileWaitingToReconnectReturnsAtOnce) {
    test::run([&](asio::io_context& io) -> awaitable<void> {
        tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
        const auto port = probe.local_endpoint().port();
        // The probe closes right after taking a free port, so each dial is refused at once and the
        // client goes straight into its reconnect wait.
        probe.close();  // nothing listens: every attempt fails at once
        Timing slow = quick();
        slow.reconnectDelay = 10s;
        Running running(io, config(test::loopback(port)), slow);
        co_await test::pause(100ms);
        EXPECT_LT(co_await running.stop(), 500ms);
    });
}

TEST(RelayLink, StopWhileDialingAnUnansweringAddressReturnsAtOnce) {
    test::run([&](asio::io_context& io) -> awaitable<void> {
        // A listener whose accept queue is full drops further connection requests, so a dial
        // to it hangs like one to an address that never answers.
        tcp::acceptor full(io, {asio::ip::make_address("127.0.0.1"), 0});
        // listen(0) asks for the smallest backlog; the four filler connections fill it, so the
        // client's dial gets no reply within the 10s dial timeout.
        full.listen(0);
        std::vector<std::unique_ptr<tcp::socket>> fillers;
        for (int i = 0; i < 4; ++i) {
            fillers.push_back(std::make_unique<tcp::socket>(io));
            fillers.back()->async_connect(full.local_endpoint(), [](auto) {});
        }
        Timing slow = quick();
        slow.dial = 10s;
        Running running(io, config(test::loopback(full.local_endpoint().port())), slow);
        // The 200ms pause lets the client start its hanging dial before it is stopped.
        co_await test::pause(200ms);
        EXPECT_LT(co_await running.stop(), 500ms);
    });
}

// A 65536-byte token cannot be sent in the handshake, so the attempt fails before the relay
// records any handshake.
TEST(RelayLink, TokenTooLongForTheHandshakeFailsTheAttempt) {
    log::Capture capture;
    test::run([&](asio::io_context& io) -> awaitable<void> {
        ScriptedRelay relay(io, assignThenAnswer(shared::MsgHeartbeatACK));
        Running running(io, config(relay.address(), std::string(65536, 'x')));
        EXPECT_TRUE(co_await test::eventually(
            [&] { return capture.contains("[Client] 연결 종료: 핸드셰이크 전송 실패: "); }));
        EXPECT_TRUE(relay.handshakes.empty());
        co_await running.stop();
    });
}

}  // namespace
}  // namespace zorv::client
