#include <boost/asio/signal_set.hpp>

#include <csignal>

#include "platform/stop_signals.hpp"

namespace zorv::platform {

struct StopSignals::State {
    State(boost::asio::io_context& io, std::function<void()> callback)
        : signals(io, SIGINT, SIGTERM), on_stop(std::move(callback)) {}

    void wait() {
        // The set is cancelled by stopped() and closed by ~StopSignals, and this State may be
        // gone by the time the aborted wait completes: nothing is touched on an error.
        signals.async_wait([this](const boost::system::error_code& error, int) {
            if (error) return;
            if (!signalled) {
                signalled = true;
                on_stop();
            }
            wait();
        });
    }

    boost::asio::signal_set signals;
    std::function<void()> on_stop;
    bool signalled = false;
};

StopSignals::StopSignals(boost::asio::io_context& io, std::function<void()> on_stop)
    : state_(std::make_unique<State>(io, std::move(on_stop))) {
    state_->wait();
}

StopSignals::~StopSignals() {
    state_.reset();  // the set puts the previous actions back; ignoring must come after
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
}

void StopSignals::stopped() {
    // The signals stay registered with the set, which catches them without anyone waiting.
    state_->signals.cancel();
}

}  // namespace zorv::platform
