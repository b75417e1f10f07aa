#pragma once
// Helper processes for platform tests: copies of the small program zorv_test_child, started in one
// of its modes, the same way on every operating system.

// Boost.Process's Windows pipes use error_code without including it.
#include <boost/system/error_code.hpp>
// clang-format off
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>
#include <boost/process/pipe.hpp>
// clang-format on

#include <cstdint>
#include <iterator>
#include <string>

#include "support/test_child.hpp"

namespace zorv::test {

// A running helper; ended at once, and waited for, when the object goes.
class HelperProcess {
  public:
    // Modes: "wait" runs until it is ended, "exit" ends at once, "korean-line" writes koreanLine.
    explicit HelperProcess(const std::string& mode)
        : child_(boost::process::exe = ZORV_TEST_CHILD, boost::process::args = {mode}) {}
    ~HelperProcess() { end(); }

    std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.id()); }
    void end() {
        if (!child_.valid() || !child_.running()) return;
        child_.terminate();
    }
    void wait() { child_.wait(); }

  private:
    boost::process::child child_;
};

// The id of a helper that has ended; nothing refers to it any more.
inline std::uint32_t endedPid() {
    HelperProcess child("exit");
    child.wait();
    return child.pid();
}

// Runs the helper in `mode` to its end with its standard output going into a pipe, and returns
// all the bytes that came through.
inline std::string capturedStdout(const std::string& mode) {
    boost::process::ipstream out;
    boost::process::child child(boost::process::exe = ZORV_TEST_CHILD,
                                boost::process::args = {mode}, boost::process::std_out > out);
    std::string bytes{std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>()};
    child.wait();
    return bytes;
}

}  // namespace zorv::test
