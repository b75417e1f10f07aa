/*
 * Spawns the peer binary with posix_spawn, its standard output redirected into a pipe whose read
 * end the parent keeps. read_line buffers the pipe's data in pending_ and hands out whole lines;
 * listening_address consumes the first of them. wait polls waitpid and records the status, which
 * the destructor checks to decide whether the child still has to be killed and reaped.
 */
#include "peer_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

// Passed to posix_spawn so the peer inherits the test's environment.
extern char** environ;

namespace zorv::interop {

using Clock = std::chrono::steady_clock;

PeerProcess::PeerProcess(const std::vector<std::string>& args) {
    int fds[2];
    // Both ends are close-on-exec; dup2 onto standard output gives the child a copy without that
    // flag, so only that copy survives the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);

    std::vector<std::string> argv_text{ZORV_YAMUX_PEER};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int rc = posix_spawn(&pid_, ZORV_YAMUX_PEER, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end, so read returns 0 once the child's output closes.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        throw std::runtime_error("cannot start " ZORV_YAMUX_PEER);
    }
    stdout_fd_ = fds[0];
}

PeerProcess::~PeerProcess() {
    if (!status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(stdout_fd_);
}

std::optional<std::string> PeerProcess::read_line(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        if (auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{stdout_fd_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to recompute the time left, which ends in
        // nullopt once it is used up.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
        // 0 means the peer closed its output; a partial line still in pending_ is not returned.
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

int PeerProcess::wait(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!status_) {
        int raw = 0;
        pid_t done = waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            // A signal is stored negated, so SIGKILL is recorded as -9.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
            break;
        }
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            // The peer is killed only once; the loop then waits without limit until it is reaped.
            deadline = Clock::time_point::max();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return *status_;
}

std::optional<std::string> PeerProcess::listening_address(std::chrono::milliseconds limit) {
    auto line = read_line(limit);
    const std::string prefix = "listening ";
    // rfind(prefix, 0) matches only at position 0, so the line must start with the prefix.
    if (!line || line->rfind(prefix, 0) != 0) return std::nullopt;
    return line->substr(prefix.size());
}

std::optional<std::pair<std::string, unsigned short>> split_address(const std::string& address) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    // std::stoi throws on a non-numeric port rather than returning nothing.
    int port = std::stoi(address.substr(colon + 1));
    if (port <= 0 || port > 65535) return std::nullopt;
    return std::pair{address.substr(0, colon), static_cast<unsigned short>(port)};
}

}  // namespace zorv::interop
