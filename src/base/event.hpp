#pragma once
// A one-shot signal: fired once, it stays fired; any number of coroutines can wait for it, and
// a wait composes with other operations (`co_await (event.wait() || op())`).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/io.hpp"

namespace zorv {

class Event {
  public:
    explicit Event(const boost::asio::any_io_executor& executor)
        : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

    void fire() {
        fired_ = true;
        timer_.cancel();
    }
    bool fired() const noexcept { return fired_; }

    awaitable<void> wait() {
        while (!fired_) {
            co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }
    }

  private:
    bool fired_ = false;
    boost::asio::steady_timer timer_;
};

}  // namespace zorv
