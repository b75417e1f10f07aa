/*
 * Runs the relay link's attempts. Run loops over connectAndServe, which dials, wraps the socket in
 * a multiplexed session and hands that to serve. serve opens the control stream, sends the
 * handshake and waits for the port assignment. It then spawns the heartbeat and the data-stream
 * acceptor and returns the first error either reports through a shared ErrorQueue. Stop fires the
 * done event, which every wait here races against, and closes the session through the members
 * controlStream and dataSession, which connectAndServe and serve keep current.
 */
#include "client/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/tcp.hpp"
#include "shared/protocol.hpp"

namespace zorv::client {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using shared::Frame;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Sent in every handshake, whatever the local server address is.
constexpr std::uint16_t handshakeServerPort = 25565;

// The success block's rule: 47 box-drawing double lines.
std::string rule() {
    std::string line;
    for (int i = 0; i < 47; ++i) line += "═";
    return line;
}

}  // namespace

Client::Client(asio::any_io_executor executor, Config config, Timing timing)
    : executor_(executor),
      cfg(std::move(config)),
      timing_(std::move(timing)),
      done(executor),
      dashboard_(NewClientDashboard(executor, cfg.ServerAddr, cfg.LocalMCAddr)) {}

awaitable<void> Client::Run() {
    for (;;) {
        Error err = co_await connectAndServe();
        dashboard_->SetConnected(false);
        log::print("[Client] 연결 종료: {}", log::escape(err.message()));
        log::write("[Client] 5초 후 재연결 시도...");
        // Checked before the delay, so a stop during the attempt ends Run at once.
        if (done.fired()) co_return;
        asio::steady_timer wait(executor_, timing_.reconnectDelay);
        // A stop cuts the delay short, and the check after it ends Run.
        co_await (wait.async_wait(use_tuple) || done.wait());
        if (done.fired()) co_return;
    }
}

void Client::Stop() {
    dashboard_->SetConnected(false);
    done.fire();
    // Take the current values first; the close message and the close happen afterwards.
    std::shared_ptr<mux::Session> session = dataSession;
    std::shared_ptr<mux::Stream> stream = controlStream;
    if (!session) return;
    asio::co_spawn(
        executor_,
        [session, stream]() -> awaitable<void> {
            // The close message is best effort: its error is discarded, and the connection is
            // closed regardless.
            if (stream) (void)co_await shared::WriteFrame(*stream, Frame{shared::MsgClose, {}});
            session->close_connection();
        },
        asio::detached);
}

awaitable<Error> Client::connectAndServe() {
    log::print("[Client] 중앙 서버 연결 중: {}", cfg.ServerAddr);

    auto dialed = co_await (dial(cfg.ServerAddr, timing_.dial) || done.wait());
    // If the stop fired as the dial finished, the connected socket is dropped and the attempt
    // counts as canceled.
    if (dialed.index() == 1 || done.fired()) {
        co_return make_error("operation was canceled").wrap("서버 연결 실패");
    }
    Result<asio::ip::tcp::socket>& conn = std::get<0>(dialed);
    if (!conn.ok()) co_return conn.error().wrap("서버 연결 실패");

    Result<std::shared_ptr<mux::Session>> session =
        mux::Session::create(std::move(*conn), mux::Role::client, timing_.session);
    if (!session.ok()) co_return session.error().wrap("yamux 세션 생성 실패");
    // Published so Stop can reach the session while serve runs.
    dataSession = *session;

    Error ended = co_await serve(*session);

    // Close what the attempt opened, in reverse order. The session owns the connection, so
    // closing it also closes the connection.
    if (std::shared_ptr<mux::Stream> stream = std::exchange(controlStream, nullptr)) {
        co_await stream->close();
    }
    dataSession = nullptr;
    (*session)->close();
    co_return ended;
}

awaitable<Error> Client::serve(const std::shared_ptr<mux::Session>& session) {
    Result<std::shared_ptr<mux::Stream>> opened = co_await session->open();
    if (!opened.ok()) co_return opened.error().wrap("제어 스트림 열기 실패");
    std::shared_ptr<mux::Stream> stream = *opened;
    controlStream = stream;

    Result<std::vector<uint8_t>> handshake =
        shared::HandshakeRequest{cfg.Token, handshakeServerPort}.Marshal();
    if (!handshake.ok()) co_return handshake.error().wrap("핸드셰이크 전송 실패");
    if (Error e = co_await shared::WriteFrame(*stream, Frame{shared::MsgHandshake, *handshake})) {
        co_return e.wrap("핸드셰이크 전송 실패");
    }

    // The assignment reply must arrive within timing_.assignment. The deadline is cleared
    // afterwards so it cannot cut off later heartbeat reads.
    stream->set_read_deadline(mux::Clock::now() + timing_.assignment);
    Result<Frame> reply = co_await shared::ReadFrame(*stream);
    if (!reply.ok()) co_return reply.error().wrap("포트 할당 응답 수신 실패");
    stream->set_read_deadline({});
    if (reply->Type != shared::MsgPortAssign) {
        co_return make_error(fmt::format("예상치 못한 응답: type=0x{:02x}", reply->Type));
    }
    Result<shared::PortAssignment> assignment = shared::UnmarshalPortAssignment(reply->Payload);
    if (!assignment.ok()) co_return assignment.error().wrap("포트 할당 응답 파싱 실패");
    if (!assignment->Success) {
        co_return make_error(fmt::format("포트 할당 거부: {}", assignment->Message));
    }

    assignedPort = assignment->AssignedPort;
    dashboard_->SetAssignedPort(assignedPort);
    dashboard_->SetConnected(true);
    const std::string line = rule();
    log::write(line);
    log::write("  서버 개방 성공!");
    // An empty ServerIP means the server gave no address, so a placeholder is shown.
    if (!assignment->ServerIP.empty()) {
        log::print("  외부 접속 주소: {}:{}", log::escape(assignment->ServerIP), assignedPort);
    } else {
        log::print("  외부 접속 주소: <서버IP>:{}", assignedPort);
    }
    log::print("  로컬 MC 서버: {}", cfg.LocalMCAddr);
    log::print("  대시보드: http://{}/dashboard", dashboardAddr);
    log::write(line);

    // Shared with both tasks so they can still report after serve returns; only the first error is
    // kept.
    auto errCh = std::make_shared<ErrorQueue>(executor_);
    asio::co_spawn(executor_, runHeartbeat(stream, errCh), asio::detached);
    asio::co_spawn(executor_, acceptDataStreams(session, errCh, cfg.LocalMCAddr), asio::detached);
    // A stop closes the connection, which fails the pending accept: that error ends the wait.
    co_await errCh->ready.wait();
    co_return errCh->first;
}

awaitable<void> Client::runHeartbeat(std::shared_ptr<mux::Stream> stream,
                                     std::shared_ptr<ErrorQueue> errCh) {
    const auto period = timing_.heartbeatInterval;
    asio::steady_timer ticker(executor_);
    auto lastTick = mux::Clock::now();
    for (;;) {
        const auto due = lastTick + period;
        ticker.expires_at(due);
        co_await (ticker.async_wait(use_tuple) || done.wait());
        if (done.fired()) co_return;
        // At most one tick stays pending: ticks missed while a reply was awaited collapse into
        // this one, and the next follows the original grid.
        lastTick = due + ((mux::Clock::now() - due) / period) * period;

        if (Error e = co_await shared::SendHeartbeat(*stream)) {
            errCh->put(e.wrap("heartbeat send"));
            co_return;
        }
        // Each reply must arrive within heartbeatTimeout; a timeout ends the attempt through
        // errCh.
        stream->set_read_deadline(mux::Clock::now() + timing_.heartbeatTimeout);
        Result<Frame> reply = co_await shared::ReadFrame(*stream);
        if (!reply.ok()) {
            errCh->put(reply.error().wrap("heartbeat recv"));
            co_return;
        }
        stream->set_read_deadline({});
        // Any other frame type is only logged; it still counts as a heartbeat on the dashboard.
        if (reply->Type != shared::MsgHeartbeatACK && reply->Type != shared::MsgHeartbeat) {
            log::print("[Heartbeat] 예상치 못한 메시지: type=0x{:02x}", reply->Type);
        }
        dashboard_->UpdateHeartbeat();
    }
}

}  // namespace zorv::client
