/*
 * Runs a program as a child process with three pipes and keeps its output as it arrives. Two
 * reader threads, one per output pipe, append to a Pipe's text under mutex_ and notify changed_,
 * which the waitFor calls and wait use to block. The exit status is gathered once into status_,
 * and after that running, signal and wait rely on the cached value instead of waitpid. The
 * destructor kills and reaps a child not yet reaped, then joins the readers, which finish only
 * once both pipes reach end of file.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace zorv::test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           Options options) {
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps these ends out of any other program this process runs; dup2 clears the flag
    // on the copies made onto the standard descriptors.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // argv is built before the fork, so the forked child does nothing but dup2, execv and _exit.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // After a failed execv the child exits with 127, which wait then reports as an ordinary exit
    // status.
    if (pid_ == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(options.mergeStderr ? out[1] : err[1], STDERR_FILENO);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent has already closed its copies of the child's ends, so a reader sees end of file
    // once the child and anything that inherited its descriptors have closed them.
    stdin_ = in[1];
    out_.fd = out[0];
    err_.fd = err[0];
    // The readers capture this, and the destructor joins them before the object's storage goes
    // away.
    readers_.emplace_back([this] { drain(out_); });
    readers_.emplace_back([this] { drain(err_); });
}

ChildProcess::~ChildProcess() {
    // A cached status means the child was already reaped, so its id may belong to another process
    // and must not be signalled.
    if (!status_) {
        ::kill(pid_, SIGKILL);
        int ignored;
        ::waitpid(pid_, &ignored, 0);
    }
    closeStdin();
    for (auto& reader : readers_) reader.join();
    ::close(out_.fd);
    ::close(err_.fd);
}

void ChildProcess::drain(Pipe& pipe) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(pipe.fd, buffer, sizeof buffer);
        // An interrupted read is retried; any other error is treated like end of file.
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex_);
        // The closed flag wakes waiters whose text will never come, so they stop waiting.
        if (n <= 0) {
            pipe.closed = true;
            changed_.notify_all();
            return;
        }
        pipe.text.append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
    }
}

void ChildProcess::signal(int sig) {
    if (!status_) ::kill(pid_, sig);
}

void ChildProcess::writeStdin(const std::string& text) {
    if (stdin_ >= 0) (void)!::write(stdin_, text.data(), text.size());
}

void ChildProcess::closeStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
}

bool ChildProcess::running() {
    // Once reaped, the child cannot be waited for again, so the cached status answers.
    if (status_) return false;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) != pid_) return true;
    // A signal death is stored as the negated signal number, so a SIGKILL gives -9.
    status_ = WIFSIGNALED(raw) ? -WTERMSIG(raw) : WEXITSTATUS(raw);
    return false;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    // After a timeout has killed the child, status_ is already set, so a later call returns the
    // signal value rather than nothing.
    if (status_) return status_;
    const auto until = std::chrono::steady_clock::now() + limit;
    int raw = 0;
    for (;;) {
        pid_t done = ::waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) break;
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &raw, 0);
            status_ = WIFSIGNALED(raw) ? -WTERMSIG(raw) : WEXITSTATUS(raw);
            return std::nullopt;
        }
        // The state is polled every 5 ms until the limit passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    status_ = WIFSIGNALED(raw) ? -WTERMSIG(raw) : WEXITSTATUS(raw);
    // The child has ended, but its last output may still be in the pipes: callers read out()
    // and err() next, so let the readers reach the end of both first.
    std::unique_lock lock(mutex_);
    // The outcome of this wait is not checked: after 2 s it returns whether or not both pipes are
    // closed.
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return out_.closed && err_.closed; });
    return status_;
}

std::string ChildProcess::out() const {
    std::lock_guard lock(mutex_);
    return out_.text;
}

std::string ChildProcess::err() const {
    std::lock_guard lock(mutex_);
    return err_.text;
}

bool ChildProcess::waitFor(const Pipe& pipe, const std::string& text,
                           std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate also ends the wait when the pipe closes, and the find after it tells a real
    // match from that early end.
    return changed_.wait_for(lock, limit, [&] {
        return pipe.text.find(text) != std::string::npos || pipe.closed;
    }) && pipe.text.find(text) != std::string::npos;
}

bool ChildProcess::waitForOut(const std::string& text, std::chrono::milliseconds limit) const {
    return waitFor(out_, text, limit);
}

bool ChildProcess::waitForErr(const std::string& text, std::chrono::milliseconds limit) const {
    return waitFor(err_, text, limit);
}

}  // namespace zorv::test
