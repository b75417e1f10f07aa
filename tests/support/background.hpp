#pragma once
// An io_context of the test's own on a background thread, for loopback peers and in-process
// clients while the test thread drives child processes with blocking calls.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <thread>

namespace zorv::test {

class Background {
  public:
    Background() : guard_(io.get_executor()) {
        thread_ = std::thread([this] { io.run(); });
    }
    ~Background() {
        io.stop();
        thread_.join();
    }
    // Runs `f` on the loop and waits for it.
    template <typename F>
    void on(F f) {
        std::promise<void> done;
        boost::asio::post(io, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }
    boost::asio::io_context io;

  private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

}  // namespace zorv::test
