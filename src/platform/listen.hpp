#pragma once
// Listening sockets that a restarted program can bind again at once, but that never share a
// port with another program's listener.

#include <boost/asio/ip/tcp.hpp>

namespace zorv::platform {

// Call between open and bind. On POSIX this is SO_REUSEADDR, which only lets a bind pass
// connections lingering in TIME_WAIT. Windows allows that anyway, and its SO_REUSEADDR would let
// the bind take a port that another program listens on: there the port is claimed exclusively.
boost::system::error_code prepare_listener(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace zorv::platform
