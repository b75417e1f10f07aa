#pragma once
// The multiplexer's fixed error texts. Callers compare codes (error.is(MuxErrc::...)), never
// texts. A passed deadline is the shared zorv::Errc::timeout ("i/o deadline reached"), the end
// of a stream's data zorv::Errc::eof, and failures of the connection itself come through
// zorv::from_asio.

#include <system_error>
#include <type_traits>

#include "base/error.hpp"

namespace zorv::mux {

enum class MuxErrc {
    session_shutdown = 1,      // "session shutdown"
    remote_go_away,            // "remote end is not accepting connections"
    streams_exhausted,         // "streams exhausted"
    duplicate_stream,          // "duplicate stream initiated"
    recv_window_exceeded,      // "recv window exceeded"
    unexpected_flag,           // "unexpected flag"
    stream_closed,             // "stream closed"
    connection_reset,          // "connection reset"
    connection_write_timeout,  // "connection write timeout"
    keepalive_timeout,         // "keepalive timeout"
    invalid_version,           // "invalid protocol version"
    invalid_msg_type,          // "invalid msg type"
    go_away_protocol_error,    // "yamux protocol error"
    go_away_internal_error,    // "remote yamux internal error"
    go_away_unexpected,        // "unexpected go away received"
    // Settings refused by Session::create.
    backlog_not_positive,             // "backlog must be positive"
    keepalive_interval_not_positive,  // "keep-alive interval must be positive"
    stream_window_too_small,          // "MaxStreamWindowSize must be larger than 262144"
};

std::error_code make_error_code(MuxErrc e) noexcept;

}  // namespace zorv::mux

template <>
struct std::is_error_code_enum<zorv::mux::MuxErrc> : std::true_type {};

template <>
struct zorv::ErrorTexts<zorv::mux::MuxErrc> {
    static constexpr const char* name = "zorv.mux";
    static const char* text(zorv::mux::MuxErrc e);
};
