// The dashboard's HTTP server, seen from a client on loopback: routes, methods, error forms,
// the Host check, keep-alive, time-outs and bind failures.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

#include "base/log.hpp"
#include "client/dashboard.hpp"

namespace zorv::client {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string, which
// RoutesAndMethods catches with its empty-page assertion.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The exact body the health route must answer with; the explicit length of 43 keeps the embedded
// zero bytes, where constructing from a C string would stop at the first one.
const std::string gifBytes(
    "\x47\x49\x46\x38\x39\x61\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00\x21\xf9\x04"
    "\x00\x00\x00\x00\x00\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
    43);

// Both limits are set to 300 ms so that the time-out tests finish quickly; the checks below accept
// anything from 250 ms to 3 s.
constexpr DashboardHttpLimits shortLimits{std::chrono::milliseconds(300),
                                          std::chrono::milliseconds(300)};

// A dashboard served on a free loopback port, its io_context running on a thread of its own.
class DashboardHttpTest : public ::testing::Test {
  protected:
    // Port 0 lets the system choose a free port, read back through listeningPort. The server's
    // io_context then runs on its own thread, so the test body can use blocking client calls.
    void SetUp() override {
        Error error = dashboard->Start("127.0.0.1:0", shortLimits);
        ASSERT_FALSE(error) << error.message();
        port = dashboard->listeningPort();
        ASSERT_NE(port, 0);
        runner = std::thread([this] { io.run(); });
    }
    // Stopping the io_context makes run return on the server thread even while connections are
    // still open, so the join cannot hang.
    void TearDown() override {
        io.stop();
        runner.join();
    }

    // Client sockets belong to a second io_context that is never run; they are only used for
    // blocking calls.
    tcp::socket connect() {
        tcp::socket socket(client);
        socket.connect({asio::ip::address_v4::loopback(), port});
        return socket;
    }

    // The Host value the server accepts: the loopback address with the exact listening port.
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    http::response<http::string_body> send(tcp::socket& socket, http::verb method,
                                           std::string_view target,
                                           std::optional<std::string> hostHeader = {}) {
        // Version 11 is HTTP/1.1, so the connection stays open for further requests unless the
        // server closes it.
        http::request<http::empty_body> request(method, target, 11);
        request.set(http::field::host, hostHeader.value_or(host()));
        http::write(socket, request);
        // A HEAD answer carries Content-Length but no body, so the parser is told to skip the
        // body; otherwise it would wait for bytes that never come.
        return receive(socket, method == http::verb::head);
    }

    static http::response<http::string_body> receive(tcp::socket& socket, bool head = false) {
        http::response_parser<http::string_body> parser;
        parser.skip(head);
        // buffer_ is a single static buffer used by every receive in the process.
        http::read(socket, buffer_, parser);
        return parser.release();
    }

    http::response<http::string_body> get(http::verb method, std::string_view target,
                                          std::optional<std::string> hostHeader = {}) {
        // A fresh connection for each request, so no case depends on the state another one left
        // behind.
        auto socket = connect();
        return send(socket, method, target, std::move(hostHeader));
    }

    // Time until the server closes the connection, reading (and dropping) what it sends.
    static std::chrono::steady_clock::duration timeUntilClosed(tcp::socket& socket) {
        auto start = std::chrono::steady_clock::now();
        char scratch[1024];
        boost::system::error_code ec;
        while (!ec) socket.read_some(asio::buffer(scratch), ec);
        EXPECT_EQ(ec, asio::error::eof);
        return std::chrono::steady_clock::now() - start;
    }

    asio::io_context io;
    // Member initialisers run before SetUp, so the dashboard already exists, bound to io's
    // executor, when Start is called.
    std::shared_ptr<ClientDashboard> dashboard =
        NewClientDashboard(io.get_executor(), "relay.zorv.example:19132", "127.0.0.1:25565");
    std::uint16_t port = 0;
    std::thread runner;
    asio::io_context client;
    static inline boost::beast::flat_buffer buffer_;
};

// The status route accepts a query string, and health answers any method. Every path under
// /dashboard, with or without a trailing slash, serves the same page. Successful answers carry
// none of the nosniff, cache or cross-origin headers.
TEST_F(DashboardHttpTest, RoutesAndMethods) {
    const std::string page = readFile(ZORV_DASHBOARD_PAGE_FILE);
    ASSERT_FALSE(page.empty());
    const struct {
        http::verb method;
        std::string target;
        http::status status;
        std::string contentType;
        std::string body;  // empty: only checked to be JSON
    } cases[] = {
        {http::verb::get, "/api/client/status", http::status::ok, "application/json", ""},
        {http::verb::get, "/api/client/status?x=1&y", http::status::ok, "application/json", ""},
        {http::verb::get, "/api/client/players", http::status::ok, "application/json", "[]\n"},
        {http::verb::get, "/api/health", http::status::ok, "image/gif", gifBytes},
        {http::verb::post, "/api/health", http::status::ok, "image/gif", gifBytes},
        {http::verb::delete_, "/api/health?q", http::status::ok, "image/gif", gifBytes},
        {http::verb::get, "/dashboard", http::status::ok, "text/html; charset=utf-8", page},
        {http::verb::get, "/dashboard/", http::status::ok, "text/html; charset=utf-8", page},
        {http::verb::get, "/dashboard/a/b.js?v=1", http::status::ok, "text/html; charset=utf-8",
         page},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
        auto response = get(c.method, c.target);
        EXPECT_EQ(response.result(), c.status);
        EXPECT_EQ(response[http::field::content_type], c.contentType);
        if (c.body.empty()) {
            EXPECT_TRUE(nlohmann::json::accept(response.body())) << response.body();
        } else {
            EXPECT_EQ(response.body(), c.body);
        }
        EXPECT_EQ(response.count("X-Content-Type-Options"), 0u);
        EXPECT_EQ(response.count(http::field::cache_control), 0u);
        EXPECT_EQ(response.count(http::field::access_control_allow_origin), 0u);
    }
}

// Path matching is exact and case sensitive: a trailing slash on the status route, a changed
// letter case or a longer name are all 404. A known path with a method it does not take is 405.
// Both errors are plain text with nosniff.
TEST_F(DashboardHttpTest, NotFoundAndMethodNotAllowedInThePlainErrorForm) {
    const struct {
        http::verb method;
        std::string target;
        http::status status;
        std::string body;
    } cases[] = {
        {http::verb::get, "/", http::status::not_found, "404 page not found\n"},
        {http::verb::get, "/api/client/status/", http::status::not_found, "404 page not found\n"},
        {http::verb::get, "/Dashboard", http::status::not_found, "404 page not found\n"},
        {http::verb::get, "/api/Client/players", http::status::not_found, "404 page not found\n"},
        {http::verb::get, "/dashboardx", http::status::not_found, "404 page not found\n"},
        {http::verb::post, "/nowhere", http::status::not_found, "404 page not found\n"},
        {http::verb::post, "/api/client/status", http::status::method_not_allowed,
         "Method Not Allowed\n"},
        {http::verb::put, "/api/client/players", http::status::method_not_allowed,
         "Method Not Allowed\n"},
        {http::verb::options, "/dashboard", http::status::method_not_allowed,
         "Method Not Allowed\n"},
        {http::verb::delete_, "/dashboard/x", http::status::method_not_allowed,
         "Method Not Allowed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target);
        auto response = get(c.method, c.target);
        EXPECT_EQ(response.result(), c.status);
        EXPECT_EQ(response.body(), c.body);
        EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
        EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
    }
}

TEST_F(DashboardHttpTest, HeadGetsHeadersOnly) {
    // HEAD is not GET: the GET-only routes refuse it; the health image answers with its headers.
    for (std::string target : {"/api/client/status", "/api/client/players", "/dashboard"}) {
        auto response = get(http::verb::head, target);
        EXPECT_EQ(response.result(), http::status::method_not_allowed) << target;
    }
    auto socket = connect();
    http::request<http::empty_body> request(http::verb::head, "/api/health", 11);
    request.set(http::field::host, host());
    // Connection: close makes the server end the connection after its answer, so reading to EOF
    // collects the raw response and shows whether any bytes follow the blank line.
    request.set(http::field::connection, "close");
    http::write(socket, request);
    std::string raw;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(raw), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
    EXPECT_NE(raw.find("Content-Type: image/gif\r\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("Content-Length: 43\r\n"), std::string::npos) << raw;
    EXPECT_TRUE(raw.ends_with("\r\n\r\n")) << "a body followed the headers: " << raw;
}

// Methods are case sensitive: "get" arrives as an unknown method, and the route answers 405 rather
// than serving it as GET.
TEST_F(DashboardHttpTest, LowerCaseGetIsNotGet) {
    auto socket = connect();
    std::string request = "get /api/client/status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    EXPECT_EQ(receive(socket).result(), http::status::method_not_allowed);
}

// Only loopback names with the exact listening port pass, and localhost in any letter case. A name
// that merely begins with localhost, another port, a missing port or an empty Host all get 403 on
// every route.
TEST_F(DashboardHttpTest, OnlyLoopbackHostNamesAreServed) {
    const std::string p = std::to_string(port);
    const struct {
        std::string host;
        http::status status;
    } cases[] = {
        {"127.0.0.1:" + p, http::status::ok},
        {"localhost:" + p, http::status::ok},
        {"LocalHost:" + p, http::status::ok},
        {"[::1]:" + p, http::status::ok},
        {"attacker.example:" + p, http::status::forbidden},
        {"localhost.attacker.example:" + p, http::status::forbidden},
        {"127.0.0.1:" + std::to_string(port + 1), http::status::forbidden},
        {"127.0.0.1", http::status::forbidden},
        {"", http::status::forbidden},
    };
    for (const auto& c : cases) {
        for (std::string target : {"/api/client/status", "/api/health", "/dashboard"}) {
            auto response = get(http::verb::get, target, c.host);
            EXPECT_EQ(response.result(), c.status) << "Host: " << c.host << " " << target;
            if (c.status == http::status::forbidden) {
                EXPECT_EQ(response.body(), "403 Forbidden\n");
                EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
            }
        }
    }
    // Programs that send no Host at all (HTTP/1.0 tools) are served as before.
    auto socket = connect();
    // An HTTP/1.0 request with no Host header at all is served; only a Host that is present and
    // does not match is refused.
    asio::write(socket, asio::buffer(std::string_view("GET /api/client/players HTTP/1.0\r\n\r\n")));
    auto response = receive(socket);
    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_EQ(response.body(), "[]\n");
}

// Before any update, the status shows an empty heartbeat, port 0 and not connected; after the
// updates, each field reflects the record.
TEST_F(DashboardHttpTest, StatusDocumentFollowsTheRecord) {
    auto status = [&] {
        return nlohmann::json::parse(get(http::verb::get, "/api/client/status").body());
    };
    auto before = status();
    EXPECT_EQ(before["last_heartbeat"], "");
    EXPECT_EQ(before["assigned_port"], 0);
    EXPECT_EQ(before["connected"], false);
    EXPECT_TRUE(before["players"].is_array());

    dashboard->UpdateHeartbeat();
    dashboard->SetAssignedPort(40123);
    dashboard->SetConnected(true);
    dashboard->AddPlayer("<b>&Steve", "", "1.2.3.4:5");
    auto body = get(http::verb::get, "/api/client/status").body();
    EXPECT_NE(body.find(R"("name":"\u003cb\u003e\u0026Steve")"), std::string::npos) << body;
    auto after = nlohmann::json::parse(body);
    // The heartbeat is an ISO 8601 local time that ends in a numeric zone offset or Z.
    EXPECT_TRUE(std::regex_match(after["last_heartbeat"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d([+-]\d\d:\d\d|Z))")))
        << after["last_heartbeat"];
    EXPECT_EQ(after["players"][0]["name"], "<b>&Steve");
    EXPECT_EQ(after["player_count"], 1);
    EXPECT_EQ(after["assigned_port"], 40123);
    EXPECT_EQ(after["connected"], true);
    auto players = nlohmann::json::parse(get(http::verb::get, "/api/client/players").body());
    // The players route returns exactly the array held in the status document's players field.
    EXPECT_EQ(players, after["players"]);
}

// Four requests on one socket, including a 404 in the middle, show that the connection survives an
// error answer.
TEST_F(DashboardHttpTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    auto socket = connect();
    EXPECT_EQ(send(socket, http::verb::get, "/api/client/status").result(), http::status::ok);
    EXPECT_EQ(send(socket, http::verb::get, "/api/health").body(), gifBytes);
    EXPECT_EQ(send(socket, http::verb::get, "/missing").result(), http::status::not_found);
    EXPECT_EQ(send(socket, http::verb::get, "/dashboard").result(), http::status::ok);
}

// A request whose headers never end and a connection left idle after a full answer are both closed
// once the 300 ms read limit passes.
TEST_F(DashboardHttpTest, StalledAndIdleConnectionsAreCutAfterTheReadTimeout) {
    auto stalled = connect();
    asio::write(stalled, asio::buffer("GET /api/health HTTP/1.1\r\nHost: " + host() + "\r\n"));
    auto waited = timeUntilClosed(stalled);
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 3s);

    auto idle = connect();
    EXPECT_EQ(send(idle, http::verb::get, "/api/health").result(), http::status::ok);
    waited = timeUntilClosed(idle);
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 3s);
}

TEST_F(DashboardHttpTest, AClientThatStopsReadingIsCutAfterTheWriteTimeout) {
    // Far more answers than loopback buffers hold, asked for at once and never read in time.
    constexpr int requests = 2000;
    // The page size bounds what 2000 full answers would add up to; the final check compares the
    // bytes received against half of that.
    const std::size_t pageSize = readFile(ZORV_DASHBOARD_PAGE_FILE).size();
    std::string pipelined;
    for (int i = 0; i < requests; ++i) {
        pipelined += "GET /dashboard HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
    }
    auto socket = connect();
    boost::system::error_code ignoredError;
    // The write runs on its own thread because it blocks once the server stops reading from its
    // socket.
    std::thread writer([&] {
        boost::system::error_code ignored;  // fails once the server has cut the connection
        asio::write(socket, asio::buffer(pipelined), ignored);
    });
    std::this_thread::sleep_for(1s);  // more than three write time-outs without reading

    // Reads without blocking, so that a server that never gives up fails the test, not hangs it.
    socket.non_blocking(true);
    std::size_t received = 0;
    char scratch[65536];
    boost::system::error_code ec;
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < deadline) {
        // On would_block, read_some reports 0 bytes, so received grows only by data that really
        // arrived.
        received += socket.read_some(asio::buffer(scratch), ec);
        if (ec == asio::error::would_block) {
            std::this_thread::sleep_for(1ms);
        } else if (ec) {
            break;
        }
    }
    socket.shutdown(tcp::socket::shutdown_both, ignoredError);
    writer.join();
    // The server's cut may arrive as an orderly close or, when unread data is left behind, as a
    // reset.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    // Fewer than half of the requested bytes arrived, so the server gave up on the stalled reader
    // instead of writing every page.
    EXPECT_LT(received, requests * pageSize / 2) << "the server kept writing to a stalled reader";
}

TEST_F(DashboardHttpTest, ManyConnectionsAtOnce) {
    std::vector<tcp::socket> sockets;
    // All 64 connections are opened and sent their requests before any answer is read; each one
    // must still get its own 200.
    for (int i = 0; i < 64; ++i) sockets.push_back(connect());
    for (auto& socket : sockets) {
        http::request<http::empty_body> request(http::verb::get, "/api/client/status", 11);
        request.set(http::field::host, host());
        http::write(socket, request);
    }
    for (auto& socket : sockets) EXPECT_EQ(receive(socket).result(), http::status::ok);
}

TEST_F(DashboardHttpTest, GarbageGetsBadRequestAndTheServerGoesOn) {
    auto socket = connect();
    asio::write(socket, asio::buffer(std::string_view("NOT HTTP AT ALL\r\n\r\n")));
    // A request line that is not HTTP gets 400 on its own connection, and a later connection is
    // still served normally.
    EXPECT_EQ(receive(socket).result(), http::status::bad_request);
    EXPECT_EQ(get(http::verb::get, "/api/health").result(), http::status::ok);
}

TEST_F(DashboardHttpTest, StartFailsWhenThePortIsTaken) {
    asio::io_context other;
    auto second = NewClientDashboard(other.get_executor(), "a:1", "b:2");
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    // A second dashboard on the same port must fail with address_in_use, report the address in a
    // "listen tcp ... bind:" message and leave listeningPort at 0.
    Error error = second->Start(addr);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.code(), std::errc::address_in_use);
    EXPECT_TRUE(error.message().starts_with("listen tcp " + addr + ": bind: ")) << error.message();
    EXPECT_EQ(second->listeningPort(), 0);

    // Start must also return an error for each of these: a missing port, a named port, a port
    // above 65535, and a name under the reserved example domain.
    for (std::string bad : {"127.0.0.1", "127.0.0.1:http", "127.0.0.1:70000", "nohost.example:1"}) {
        EXPECT_TRUE(second->Start(bad)) << bad;
    }
    // The first server is unaffected.
    EXPECT_EQ(get(http::verb::get, "/api/health").result(), http::status::ok);
}

// Finds this process's listening socket on `port`, so that a test can break it from outside.
int listeningSocket(std::uint16_t port) {
    // Scans descriptors 0 to 1023 for an IPv4 socket bound to port. SO_ACCEPTCONN tells the
    // listener apart from accepted connections, which share the same local port.
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == port &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening) {
            return fd;
        }
    }
    // -1 means no descriptor matched; the caller asserts against it.
    return -1;
}

TEST_F(DashboardHttpTest, AServingFailureIsLoggedOnceAndTheDashboardStaysDown) {
    log::Capture capture;
    int fd = listeningSocket(port);
    ASSERT_GE(fd, 0);
    // Shutting a listening socket down makes every accept on it fail with EINVAL.
    ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (capture.messages().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(100ms);  // room for a second line, which must not come
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 1u);
    // The line names the listening address and carries the system's text for EINVAL.
    EXPECT_EQ(messages[0],
              "[ClientDashboard] 서버 에러: accept tcp " + host() + ": Invalid argument");
}

// The page file must equal the source with its single placeholder replaced by ZORV_PUBLIC_HOST.
// The placeholder has to occur exactly once so that the replacement is unambiguous.
TEST(DashboardPageSource, ServedBytesAreTheSourceFileWithThePublicHostFilledIn) {
    std::string source = readFile(ZORV_DASHBOARD_PAGE_SOURCE);
    const std::string token = "@ZORV_PUBLIC_HOST@";
    auto at = source.find(token);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(source.find(token, at + 1), std::string::npos) << "the host has one place";
    source.replace(at, token.size(), ZORV_PUBLIC_HOST);
    EXPECT_EQ(readFile(ZORV_DASHBOARD_PAGE_FILE), source);
}

}  // namespace
}  // namespace zorv::client
