#pragma once
// The dashboard's HTTP/1.1 server on the program's io_context: one accept task and one task per
// connection, with the read and write time-outs of DashboardHttpLimits.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "client/dashboard.hpp"
#include "client/dashboard_routes.hpp"

namespace zorv::client {

class DashboardServer : public std::enable_shared_from_this<DashboardServer> {
  public:
    // Binds and listens on `addr` (host:port); the error names the address like "listen tcp
    // 127.0.0.1:18080: ...". Nothing is accepted before serve().
    static Result<std::shared_ptr<DashboardServer>> listen(boost::asio::any_io_executor executor,
                                                           std::string_view addr,
                                                           std::weak_ptr<const ClientDashboard>,
                                                           DashboardHttpLimits limits);

    // Starts the accept task and returns at once.
    void serve();

    boost::asio::ip::tcp::endpoint endpoint() const { return endpoint_; }

    DashboardServer(boost::asio::ip::tcp::acceptor acceptor,
                    std::weak_ptr<const ClientDashboard> dashboard, DashboardHttpLimits limits);

  private:
    boost::asio::awaitable<void> acceptLoop();
    boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket);

    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::endpoint endpoint_;
    std::weak_ptr<const ClientDashboard> dashboard_;
    DashboardHttpLimits limits_;
    LoopbackHosts hosts_;
};

}  // namespace zorv::client
