#pragma once
// What the dashboard answers to a request that reached it: the path router and the handlers.
// No sockets here, so every answer can be checked from a request value alone.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/dashboard.hpp"

namespace zorv::client {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The plain-text error form: the text and a line feed, marked text/plain and nosniff.
HttpResponse errorResponse(boost::beast::http::status status, std::string_view text);

// Answers a request by its path and method; keep-alive and framing are the server's.
HttpResponse routeDashboardRequest(const ClientDashboard& dashboard, const HttpRequest& request);

// The names under which this machine's browser reaches the dashboard on `port`. A page from
// elsewhere that rebinds its own host name to 127.0.0.1 carries its own name in Host, and a
// request with any other Host is refused, so such a page can read nothing here.
class LoopbackHosts {
  public:
    LoopbackHosts(std::string_view boundAddress, std::uint16_t port);
    // A request without a Host header is allowed: only browsers are the concern, and they
    // always send one.
    bool allows(const HttpRequest& request) const;

  private:
    std::vector<std::string> hosts_;
};

}  // namespace zorv::client
