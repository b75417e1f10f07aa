#pragma once
// Players of the tunnel benchmark: loopback connections that pass the opening packets the
// tunnel client requires and then push bulk data, play ping-pong or just stay open. The same
// players talk to the echo server directly or through a tunnel, so every figure compares alike.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <vector>

namespace zorv::bench {

// A player connection that has passed its Handshake and Login Start and got them echoed back.
boost::asio::ip::tcp::socket joinedPlayer(boost::asio::io_context& io, uint16_t port);

// `players` players at once each send `bytesEach` and read the echo at the same time. Returns
// the seconds from the first byte to the last; `during` runs meanwhile, every 100 ms.
double bulk(uint16_t port, int players, uint64_t bytesEach, const std::function<void()>& during);

struct RoundTrips {
    double medianMicros = 0;
    double p99Micros = 0;
};

// `players` players at once each play `rounds` rounds of 64-byte ping-pong after a warm-up;
// the figures cover the samples of all of them.
RoundTrips pingPong(uint16_t port, int players, int rounds);

}  // namespace zorv::bench
