#pragma once
// A program run as a child process for end-to-end tests: its standard output and error are
// collected as they come, its standard input can be written and closed, it can be signalled,
// and its end is awaited within a limit. A child still running when its handle goes away is
// killed by its process id and reaped.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorv::test {

class ChildProcess {
  public:
    struct Options {
        bool mergeStderr = false;  // standard error into the standard output pipe, in order
    };

    ChildProcess(const std::string& program, const std::vector<std::string>& args, Options options);
    ChildProcess(const std::string& program, const std::vector<std::string>& args)
        : ChildProcess(program, args, Options{}) {}
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // True while the child has not ended.
    bool running();
    void signal(int sig);
    void writeStdin(const std::string& text);
    void closeStdin();

    // The exit status, or -signal when a signal ended it; a child still running after `limit`
    // is killed first. Nothing when the child had to be killed.
    std::optional<int> wait(std::chrono::milliseconds limit);

    // Everything written so far.
    std::string out() const;
    std::string err() const;
    // Waits until the output so far contains `text`; false when `limit` passes first.
    bool waitForOut(const std::string& text, std::chrono::milliseconds limit) const;
    bool waitForErr(const std::string& text, std::chrono::milliseconds limit) const;

  private:
    struct Pipe {
        int fd = -1;
        std::string text;
        bool closed = false;
    };
    void drain(Pipe& pipe);
    bool waitFor(const Pipe& pipe, const std::string& text, std::chrono::milliseconds limit) const;

    pid_t pid_ = -1;
    int stdin_ = -1;
    Pipe out_, err_;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::thread> readers_;
};

}  // namespace zorv::test
