/*
 * Turns a parsed request into a response without touching a socket. The router strips the query,
 * then picks a handler by exact path or by the /dashboard prefix, and each handler builds its body
 * from the dashboard record or from constant data. Every routed response carries the request's
 * HTTP version. LoopbackHosts holds the Host values allowed for the bound address and port; the
 * server checks them before routing.
 */
#include "client/dashboard_routes.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/beast/core/string.hpp>

#include "client/dashboard_page.hpp"

namespace zorv::client {
namespace {

namespace http = boost::beast::http;

// A 1 x 1 white GIF89a image.
constexpr std::array<unsigned char, 43> healthGif = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xff, 0xff,
    0xff, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};

// Status 200 with the request's version and the body moved in; Content-Length and keep-alive are
// left to the server's prepare_payload.
HttpResponse okResponse(const HttpRequest& request, std::string_view contentType,
                        std::string body) {
    HttpResponse response(http::status::ok, request.version());
    response.set(http::field::content_type, contentType);
    response.body() = std::move(body);
    return response;
}

// Compares the method text exactly, so any method other than GET, HEAD included, gets 405 from the
// handlers that call this.
bool isGet(const HttpRequest& request) {
    return request.method_string() == "GET";
}

HttpResponse methodNotAllowed() {
    return errorResponse(http::status::method_not_allowed, "Method Not Allowed");
}

HttpResponse handleStatus(const ClientDashboard& dashboard, const HttpRequest& request) {
    if (!isGet(request)) return methodNotAllowed();
    return okResponse(request, "application/json", dashboard.statusJson());
}

HttpResponse handlePlayers(const ClientDashboard& dashboard, const HttpRequest& request) {
    if (!isGet(request)) return methodNotAllowed();
    return okResponse(request, "application/json", dashboard.playersJson());
}

// Checks no method, so every method gets the image.
HttpResponse handleHealth(const HttpRequest& request) {
    return okResponse(
        request, "image/gif",
        std::string(reinterpret_cast<const char*>(healthGif.data()), healthGif.size()));
}

HttpResponse handleDashboardPage(const HttpRequest& request) {
    if (!isGet(request)) return methodNotAllowed();
    return okResponse(request, "text/html; charset=utf-8", std::string(clientAdminHTML));
}

}  // namespace

// Built as HTTP/1.1 (11). The router overwrites this with the request's version, so only the
// server's own 400 and 403 answers keep 11.
HttpResponse errorResponse(http::status status, std::string_view text) {
    HttpResponse response(status, 11);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = fmt::format("{}\n", text);
    return response;
}

HttpResponse routeDashboardRequest(const ClientDashboard& dashboard, const HttpRequest& request) {
    std::string_view target = request.target();
    // With no '?', find gives npos and substr keeps the whole target; "/api/health?t=5" becomes
    // "/api/health".
    std::string_view path = target.substr(0, target.find('?'));
    HttpResponse response = [&] {
        if (path == "/api/client/status") return handleStatus(dashboard, request);
        if (path == "/api/client/players") return handlePlayers(dashboard, request);
        if (path == "/api/health") return handleHealth(request);
        // The prefix includes the slash, so "/dashboard/x" gets the page while "/dashboardx" falls
        // through to 404.
        if (path == "/dashboard" || path.starts_with("/dashboard/")) {
            return handleDashboardPage(request);
        }
        return errorResponse(http::status::not_found, "404 page not found");
    }();
    response.version(request.version());
    return response;
}

LoopbackHosts::LoopbackHosts(std::string_view boundAddress, std::uint16_t port) {
    std::vector<std::string> names = {"127.0.0.1", "localhost", "[::1]"};
    // A colon marks an IPv6 literal, which a Host header carries in brackets.
    if (boundAddress.find(':') != std::string_view::npos) {
        names.push_back(fmt::format("[{}]", boundAddress));
    } else {
        names.emplace_back(boundAddress);
    }
    for (const auto& name : names) {
        hosts_.push_back(fmt::format("{}:{}", name, port));
        // Browsers leave out the scheme's default port.
        if (port == 80) hosts_.push_back(name);
    }
}

bool LoopbackHosts::allows(const HttpRequest& request) const {
    auto it = request.find(http::field::host);
    if (it == request.end()) return true;
    std::string_view host = it->value();
    for (const auto& allowed : hosts_) {
        // Case-insensitive, so LOCALHOST:18080 matches, but any other spelling of the name does
        // not.
        if (boost::beast::iequals(host, allowed)) return true;
    }
    return false;
}

}  // namespace zorv::client
