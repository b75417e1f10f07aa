#include "client/lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace zorv::client {
namespace {

namespace fs = std::filesystem;

std::string ourPid() {
    return std::to_string(::getpid());
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// A child process that runs `body` (by default: until it is ended) and is ended with the test.
class Child {
  public:
    explicit Child(const std::function<void()>& body =
                       [] {
                           for (;;) ::pause();
                       })
        : pid_(::fork()) {
        if (pid_ == 0) {
            body();
            ::_exit(0);
        }
    }
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child& operator=(Child&&) = delete;
    ~Child() { end(); }

    pid_t pid() const { return pid_; }
    // Ends the child at once.
    void end() {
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

// The id of a process that has ended and been reaped.
pid_t endedPid() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

class LockFileTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zorv-lock-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = dir_ / ".zorv-client.lock";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Opens the file the way an owner does and holds its advisory lock; the content stays as is.
    int holdLikeAnOwner() {
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        return fd;
    }

    fs::path dir_;
    fs::path path_;
};

TEST_F(LockFileTest, WithoutAFileItIsCreatedWithOurIdAndRemovedOnRelease) {
    Result<platform::LockFile> lock = acquireLock(path_);
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    EXPECT_EQ(readFile(path_), ourPid());
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);

    releaseLock(std::move(lock).value());
    EXPECT_FALSE(fs::exists(path_));
    releaseLock(platform::LockFile());  // holds nothing: nothing happens
}

TEST_F(LockFileTest, ARunningOwnerKeepsItsFileAndBlocksTheStart) {
    Child child;
    const std::string contents[] = {
        std::to_string(::getppid()),
        std::to_string(child.pid()),
        std::to_string(child.pid()) + "\nsomething else",
        "  +" + std::to_string(child.pid()) + " ",
    };
    for (const auto& content : contents) {
        SCOPED_TRACE(content);
        writeFile(path_, content);
        Result<platform::LockFile> lock = acquireLock(path_);
        ASSERT_FALSE(lock.ok());
        std::int64_t shown = *parseLockPid(content);
        EXPECT_EQ(lock.error().message(),
                  "이미 실행 중인 ZORV Client가 있습니다 (PID: " + std::to_string(shown) + ")");
        EXPECT_EQ(readFile(path_), content);
    }

    // Once the owner has ended, its file is stale and taken over.
    child.end();
    Result<platform::LockFile> lock = acquireLock(path_);
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    EXPECT_EQ(readFile(path_), ourPid());
}

TEST_F(LockFileTest, StaleOrMeaninglessContentIsReplaced) {
    const std::string contents[] = {
        std::to_string(endedPid()), "", "abc", "\n1", "0", "4294967296", "-1",
        "99999999999999999999",
    };
    for (const auto& content : contents) {
        SCOPED_TRACE(content);
        writeFile(path_, content);
        Result<platform::LockFile> lock = acquireLock(path_);
        ASSERT_TRUE(lock.ok()) << lock.error().message();
        EXPECT_EQ(readFile(path_), ourPid());
        releaseLock(std::move(lock).value());
    }
}

TEST_F(LockFileTest, ASecondTakerInTheSameProcessIsRefused) {
    Result<platform::LockFile> first = acquireLock(path_);
    ASSERT_TRUE(first.ok());
    Result<platform::LockFile> second = acquireLock(path_);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(),
              "이미 실행 중인 ZORV Client가 있습니다 (PID: " + ourPid() + ")");
    EXPECT_EQ(readFile(path_), ourPid());
}

// A winner that has created its file but not yet written its id must not lose the file to a
// copy that reads it empty; the same holds for any file an owner holds.
TEST_F(LockFileTest, AHeldFileIsNeverRemoved) {
    const std::string contents[] = {"", "abc", std::to_string(endedPid())};
    for (const auto& content : contents) {
        SCOPED_TRACE(content);
        writeFile(path_, content);
        int holder = holdLikeAnOwner();
        Result<platform::LockFile> lock = acquireLock(path_);
        ASSERT_FALSE(lock.ok());
        EXPECT_EQ(lock.error().message(), "이전 잠금 파일 제거 실패: remove " + path_.string() +
                                              ": Device or resource busy");
        EXPECT_EQ(readFile(path_), content);
        ::close(holder);
    }
}

// Copies started together that all find an empty, unheld file race to clear and take it. Each
// winner keeps its lock until every copy has tried, so two winners would mean two copies running.
// The copies are child processes that take part in every round, told when to go through pipes.
TEST_F(LockFileTest, CopiesRacingForAnEmptyFileNeverBothWin) {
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
        writeFile(path_, "");
        ASSERT_EQ(::write(go[1], everyone.data(), everyone.size()), copies);
        ASSERT_LE(reports(), 1) << "round " << round;
        ASSERT_EQ(::write(next[1], everyone.data(), everyone.size()), copies);
        reports();  // every winner has released
    }
    ::close(go[1]);
    for (Child& child : children) child.wait();
    for (int fd : {go[0], next[0], next[1], results[0], results[1]}) ::close(fd);
}

TEST_F(LockFileTest, AFailedCreationWithoutAFileReportsTheRead) {
    fs::path path = dir_ / "missing" / ".zorv-client.lock";
    Result<platform::LockFile> lock = acquireLock(path);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().message(),
              "잠금 파일 읽기 실패: read " + path.string() + ": No such file or directory");
    EXPECT_EQ(lock.error().code(), std::errc::no_such_file_or_directory);
}

TEST_F(LockFileTest, AnUnreadableLockFileReportsTheRead) {
    fs::create_directory(path_);
    Result<platform::LockFile> lock = acquireLock(path_);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().message(),
              "잠금 파일 읽기 실패: read " + path_.string() + ": Is a directory");
    EXPECT_TRUE(fs::is_directory(path_));
}

// The write is made to fail by a file size limit of zero, in a child so that the limit stays
// there; the child reports through its exit status.
TEST_F(LockFileTest, AFailedWriteRemovesTheNewFile) {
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

TEST(LockFilePath, IsBesideTheExecutable) {
    fs::path path = lockFilePath();
    EXPECT_EQ(path.filename(), ".zorv-client.lock");
    EXPECT_EQ(path.parent_path(), fs::canonical(program_invocation_name).parent_path());
}

TEST(ProcessAlive, TakesTheLowThirtyTwoBitsAndNeverAProcessGroup) {
    const std::int64_t self = ::getpid();
    EXPECT_TRUE(isProcessAlive(self));
    EXPECT_TRUE(isProcessAlive(self + (std::int64_t{1} << 32)));
    EXPECT_TRUE(isProcessAlive(::getppid()));
    // 0 and -1 would address process groups (-1: every process); ids past INT_MAX wrap to those.
    for (std::int64_t pid :
         {std::int64_t{0}, std::int64_t{1} << 32, std::int64_t{-1}, std::int64_t{-2},
          std::int64_t{INT_MAX} + 1, std::int64_t{0xFFFFFFFF}, std::int64_t{INT64_MIN}}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(isProcessAlive(pid));
    }
    EXPECT_FALSE(isProcessAlive(endedPid()));
}

TEST(ProcessAlive, AnExitedChildNotYetReapedHasEnded) {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    // Wait for the exit but leave the child a zombie.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(isProcessAlive(child));
    ::waitpid(child, nullptr, 0);
}

TEST(ParseLockPid, ReadsALeadingDecimalNumber) {
    struct Case {
        std::string content;
        std::optional<std::int64_t> pid;
    };
    const Case cases[] = {
        {"1234", 1234},
        {"1234\n", 1234},
        {"1234 and more", 1234},
        {"1234abc", 1234},
        {" \t\r 42", 42},
        {"+7", 7},
        {"-7", -7},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"abc", std::nullopt},
        {"\n1234", std::nullopt},
        {" \r\n1234", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"--1", std::nullopt},
        {"- 1", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.content));
        EXPECT_EQ(parseLockPid(c.content), c.pid);
    }
}

}  // namespace
}  // namespace zorv::client
