#pragma once
// Loopback addresses for tests.

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace zorv::test {

inline std::string loopback(uint16_t port) {
    return fmt::format("127.0.0.1:{}", port);
}

// A loopback port free a moment ago, for programs that must be told their port beforehand.
inline uint16_t freePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

}  // namespace zorv::test
