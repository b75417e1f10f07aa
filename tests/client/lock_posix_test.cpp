// Lock file behaviour that only POSIX systems show or let a test bring about: permission bits,
// forked copies racing, a write refused by a file size limit, exited children not yet reaped.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/lock.hpp"
#include "support/temp_dir.hpp"

namespace zorv::client {
namespace {

namespace fs = std::filesystem;

// A forked copy of this process that runs `body` and is ended with the test.
class Child {
  public:
    explicit Child(const std::function<void()>& body) : pid_(::fork()) {
        if (pid_ == 0) {
            body();
            ::_exit(0);
        }
    }
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child& operator=(Child&&) = delete;
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        wait();
    }

    // Waits for the child to end by itself.
    void wait() {
        if (pid_ <= 0) return;
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_;
};

class LockFilePosixTest : public testing::Test {
  protected:
    test::TempDir dir_;
    fs::path path_ = dir_.path() / ".zorv-client.lock";
};

TEST_F(LockFilePosixTest, TheFileIsReadableByAllAndWritableByItsOwner) {
    Result<platform::LockFile> lock = acquireLock(path_);
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
}

TEST_F(LockFilePosixTest, AParentProcessCountsAsRunning) {
    const std::string pid = std::to_string(::getppid());
    std::ofstream(path_) << pid;
    Result<platform::LockFile> lock = acquireLock(path_);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().message(), "이미 실행 중인 ZORV Client가 있습니다 (PID: " + pid + ")");
}

// Copies started together that all find an empty, unheld file race to clear and take it. Each
// winner keeps its lock until every copy has tried, so two winners would mean two copies running.
// The copies are child processes that take part in every round, told when to go through pipes.
TEST_F(LockFilePosixTest, CopiesRacingForAnEmptyFileNeverBothWin) {
    constexpr int copies = 4;
    constexpr int rounds = 1000;
    int go[2], next[2], results[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(next), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<Child> children;
    for (int i = 0; i < copies; ++i) {
        children.emplace_back([&] {
            // Only the test keeps the writing ends, so that closing them ends every copy.
            for (int fd : {go[1], next[1], results[0]}) ::close(fd);
            char signal;
            while (::read(go[0], &signal, 1) == 1) {
                Result<platform::LockFile> lock = acquireLock(path_);
                char outcome = lock.ok() ? 'W' : 'L';
                if (::write(results[1], &outcome, 1) != 1) return;
                if (::read(next[0], &signal, 1) != 1) return;
                if (lock.ok()) releaseLock(std::move(lock).value());
                if (::write(results[1], "r", 1) != 1) return;
            }
        });
    }
    // Reads one report from every copy; returns how many took the lock.
    auto reports = [&] {
        int winners = 0;
        for (int i = 0; i < copies; ++i) {
            char report = 0;
            EXPECT_EQ(::read(results[0], &report, 1), 1);
            winners += report == 'W';
        }
        return winners;
    };
    const std::string everyone(copies, '.');
    for (int round = 0; round < rounds; ++round) {
        std::ofstream(path_, std::ios::trunc);
        ASSERT_EQ(::write(go[1], everyone.data(), everyone.size()), copies);
        ASSERT_LE(reports(), 1) << "round " << round;
        ASSERT_EQ(::write(next[1], everyone.data(), everyone.size()), copies);
        reports();  // every winner has released
    }
    ::close(go[1]);
    for (Child& child : children) child.wait();
    for (int fd : {go[0], next[0], next[1], results[0], results[1]}) ::close(fd);
}

// The write is made to fail by a file size limit of zero, in a child so that the limit stays
// there; the child reports through its exit status.
TEST_F(LockFilePosixTest, AFailedWriteRemovesTheNewFile) {
    pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit none{0, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &none) != 0) ::_exit(10);
        Result<platform::LockFile> lock = acquireLock(path_);
        if (lock.ok()) ::_exit(11);
        if (lock.error().message() !=
            "lock 파일 쓰기 실패: write " + path_.string() + ": File too large") {
            ::_exit(12);
        }
        ::_exit(fs::exists(path_) ? 13 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessAlivePosix, AnExitedChildNotYetReapedHasEnded) {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    // Wait for the exit but leave the child a zombie.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(isProcessAlive(child));
    ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace zorv::client
