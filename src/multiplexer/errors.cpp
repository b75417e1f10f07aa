/*
 * Ties MuxErrc to std::error_code and gives each code its fixed text. make_error_code builds the
 * code through fixed_error_code, and the is_error_code_enum specialization lets a MuxErrc convert
 * to std::error_code implicitly. ErrorTexts supplies the category name "zorv.mux" and the text for
 * each value.
 */
#include "multiplexer/errors.hpp"

namespace zorv::mux {

std::error_code make_error_code(MuxErrc e) noexcept {
    return fixed_error_code(e);
}

}  // namespace zorv::mux

// The switch has a case for each of the eighteen enumerators. Any other value, such as 0
// (session_shutdown starts at 1), falls through to the generic text.
const char* zorv::ErrorTexts<zorv::mux::MuxErrc>::text(zorv::mux::MuxErrc e) {
    using zorv::mux::MuxErrc;
    switch (e) {
        case MuxErrc::session_shutdown:
            return "session shutdown";
        case MuxErrc::remote_go_away:
            return "remote end is not accepting connections";
        case MuxErrc::streams_exhausted:
            return "streams exhausted";
        case MuxErrc::duplicate_stream:
            return "duplicate stream initiated";
        case MuxErrc::recv_window_exceeded:
            return "recv window exceeded";
        case MuxErrc::unexpected_flag:
            return "unexpected flag";
        case MuxErrc::stream_closed:
            return "stream closed";
        case MuxErrc::connection_reset:
            return "connection reset";
        case MuxErrc::connection_write_timeout:
            return "connection write timeout";
        case MuxErrc::keepalive_timeout:
            return "keepalive timeout";
        case MuxErrc::invalid_version:
            return "invalid protocol version";
        case MuxErrc::invalid_msg_type:
            return "invalid msg type";
        case MuxErrc::go_away_protocol_error:
            return "yamux protocol error";
        case MuxErrc::go_away_internal_error:
            return "remote yamux internal error";
        case MuxErrc::go_away_unexpected:
            return "unexpected go away received";
        case MuxErrc::backlog_not_positive:
            return "backlog must be positive";
        case MuxErrc::keepalive_interval_not_positive:
            return "keep-alive interval must be positive";
        case MuxErrc::stream_window_too_small:
            return "MaxStreamWindowSize must be larger than 262144";
    }
    return "unknown multiplexer error";
}
