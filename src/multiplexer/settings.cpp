/*
 * Checks a Settings value and returns the first rule it breaks, or an empty Error when it is
 * usable.
 */
#include "multiplexer/settings.hpp"

#include "multiplexer/errors.hpp"

namespace zorv::mux {

Error check(const Settings& settings) {
    if (settings.accept_backlog <= 0) return MuxErrc::backlog_not_positive;
    if (settings.keepalive_interval == Duration::zero()) {
        return MuxErrc::keepalive_interval_not_positive;
    }
    // The largest stream window must be at least the window every stream starts with unsignalled.
    if (settings.max_stream_window < initial_stream_window) {
        return MuxErrc::stream_window_too_small;
    }
    return Error();
}

}  // namespace zorv::mux
