/*
 * Maps a Boost.Asio error code onto the program's Error: no error, end of data, closed, timeout,
 * or otherwise the system code with its text.
 */
#include "base/io.hpp"

#include <boost/asio/error.hpp>

namespace zorv {

Error from_asio(const boost::system::error_code& ec) {
    if (!ec) return Error();
    if (ec == boost::asio::error::eof) return Error(Errc::eof);
    if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor) {
        return Error(Errc::closed);
    }
    if (ec == boost::asio::error::timed_out) return Error(Errc::timeout);
    return Error(std::error_code(ec), ec.message());
}

}  // namespace zorv
