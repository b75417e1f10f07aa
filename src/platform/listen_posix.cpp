/*
 * Prepares a POSIX listener by setting SO_REUSEADDR, returning any error from setting it.
 */
#include "platform/listen.hpp"

namespace zorv::platform {

boost::system::error_code prepare_listener(boost::asio::ip::tcp::acceptor& acceptor) {
    boost::system::error_code ec;
    acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
    return ec;
}

}  // namespace zorv::platform
