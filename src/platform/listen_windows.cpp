/*
 * Claims a Windows listener's port exclusively, returning any error from setting the option.
 */
#include <winsock2.h>

#include "platform/listen.hpp"

namespace zorv::platform {

boost::system::error_code prepare_listener(boost::asio::ip::tcp::acceptor& acceptor) {
    using exclusive_address_use =
        boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    boost::system::error_code ec;
    acceptor.set_option(exclusive_address_use(true), ec);
    return ec;
}

}  // namespace zorv::platform
