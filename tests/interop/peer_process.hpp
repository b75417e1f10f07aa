#pragma once
// Runs the Go yamux peer as a child process: started with arguments, its standard output read
// line by line, its end awaited within a time limit. Standard error stays the parent's, so the
// peer's messages land in the test's output. A peer still running when its handle goes away is
// killed by its process id and reaped.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zorv::interop {

class PeerProcess {
  public:
    // Starts the peer built next to the tests with the given arguments.
    explicit PeerProcess(const std::vector<std::string>& args);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The next line of standard output without its newline; nothing if the output ended or no
    // whole line came within the time limit.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);

    // The exit status once the peer has ended, or -signal for a peer ended by a signal; a peer
    // still running after the time limit is killed first (-9).
    int wait(std::chrono::milliseconds limit);

    // The address from the "listening ADDR" line of a peer in the server role.
    std::optional<std::string> listening_address(std::chrono::milliseconds limit);

    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    std::string pending_;
    std::optional<int> status_;
};

// Splits "host:port" into its parts; nothing if there is no port.
std::optional<std::pair<std::string, unsigned short>> split_address(const std::string& address);

}  // namespace zorv::interop
