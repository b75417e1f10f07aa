/*
 * Tests acquireLock and releaseLock, which keep a lock file holding a process id. acquireLock
 * refuses while the recorded process is alive, replaces content that names no live process and
 * writes its own id; releaseLock removes the file. Both work through Result<platform::LockFile>,
 * whose error carries an error code and a message. The helpers are tested too: lockFilePath,
 * isProcessAlive, and parseLockPid, which decides what file content counts as naming an owner.
 */
#include "client/lock.hpp"

#include <boost/process/environment.hpp>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "support/helper_process.hpp"
#include "support/temp_dir.hpp"

namespace zorv::client {
namespace {

namespace fs = std::filesystem;

std::string ourPid() {
    // The decimal id with nothing around it, exactly what acquireLock is expected to write.
    return std::to_string(boost::this_process::get_id());
}

void writeFile(const fs::path& path, const std::string& content) {
    // Binary mode keeps the bytes exactly as given, with no line-ending translation.
    std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

class LockFileTest : public testing::Test {
  protected:
    test::TempDir dir_;
    // Each test gets a fresh temporary directory, so the lock path starts out absent.
    fs::path path_ = dir_.path() / ".zorv-client.lock";
};

TEST_F(LockFileTest, WithoutAFileItIsCreatedWithOurIdAndRemovedOnRelease) {
    Result<platform::LockFile> lock = acquireLock(path_);
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    EXPECT_EQ(readFile(path_), ourPid());
    // Not read-only, or a user could not clear a file left behind.
    EXPECT_NE(fs::status(path_).permissions() & fs::perms::owner_write, fs::perms::none);

    releaseLock(std::move(lock).value());
    EXPECT_FALSE(fs::exists(path_));
    releaseLock(platform::LockFile());  // holds nothing: nothing happens
}

TEST_F(LockFileTest, ARunningOwnerKeepsItsFileAndBlocksTheStart) {
    // A helper process that stays alive until end() is called.
    test::HelperProcess child("wait");
    const std::string pid = std::to_string(child.pid());
    // Each content reads as the helper's id: bare, followed by a line feed and other text, and
    // with leading spaces, a plus sign and a trailing space.
    const std::string contents[] = {pid, pid + "\nsomething else", "  +" + pid + " "};
    for (const auto& content : contents) {
        SCOPED_TRACE(content);
        writeFile(path_, content);
        Result<platform::LockFile> lock = acquireLock(path_);
        ASSERT_FALSE(lock.ok());
        EXPECT_EQ(lock.error().message(),
                  "이미 실행 중인 ZORV Client가 있습니다 (PID: " + pid + ")");
        // A refusal leaves the owner's file unchanged.
        EXPECT_EQ(readFile(path_), content);
    }

    // Once the owner has ended, its file is stale and taken over.
    child.end();
    // Waiting lets the ended helper disappear, so isProcessAlive no longer finds it.
    child.wait();
    Result<platform::LockFile> lock = acquireLock(path_);
    ASSERT_TRUE(lock.ok()) << lock.error().message();
    EXPECT_EQ(readFile(path_), ourPid());
}

TEST_F(LockFileTest, StaleOrMeaninglessContentIsReplaced) {
    // No content here names a live process: an ended id, nothing, text, a number after a line
    // feed, 0, 4294967296 (whose low 32 bits are 0), -1, and a number past the 64-bit range.
    const std::string contents[] = {
        std::to_string(test::endedPid()), "", "abc", "\n1", "0", "4294967296", "-1",
        "99999999999999999999",
    };
    for (const auto& content : contents) {
        SCOPED_TRACE(content);
        writeFile(path_, content);
        Result<platform::LockFile> lock = acquireLock(path_);
        ASSERT_TRUE(lock.ok()) << lock.error().message();
        EXPECT_EQ(readFile(path_), ourPid());
        // Releasing removes the file before writeFile creates the next case.
        releaseLock(std::move(lock).value());
    }
}

TEST_F(LockFileTest, ASecondTakerInTheSameProcessIsRefused) {
    Result<platform::LockFile> first = acquireLock(path_);
    ASSERT_TRUE(first.ok());
    // The file names this same living process, so one process cannot take the lock twice.
    Result<platform::LockFile> second = acquireLock(path_);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(),
              "이미 실행 중인 ZORV Client가 있습니다 (PID: " + ourPid() + ")");
    EXPECT_EQ(readFile(path_), ourPid());
}

// A winner that has created its file but not yet written its id must not lose the file to a
// copy that reads it empty; the same holds for any file an owner holds.
TEST_F(LockFileTest, AHeldFileIsNeverRemoved) {
    const std::string contents[] = {"", "abc", std::to_string(test::endedPid())};
    for (const auto& content : contents) {
        SCOPED_TRACE(content);
        // The file is created and written directly through platform::LockFile, so it is held while
        // its content names no owner.
        platform::LockFile owner;
        ASSERT_FALSE(owner.create(path_));
        ASSERT_FALSE(owner.write(content));
        Result<platform::LockFile> lock = acquireLock(path_);
        ASSERT_FALSE(lock.ok());
        // acquireLock treats such content as stale and tries to remove the file, which fails as
        // busy while the file is held; the error reports the remove.
        EXPECT_EQ(lock.error().code(), std::errc::device_or_resource_busy);
        EXPECT_EQ(lock.error().message(), "이전 잠금 파일 제거 실패: remove " + path_.string() +
                                              ": " + lock.error().code().message());
        EXPECT_EQ(readFile(path_), content);
        // Frees the path so the next case can create it again.
        owner.close_and_remove();
    }
}

TEST_F(LockFileTest, AFailedCreationWithoutAFileReportsTheRead) {
    // The parent directory does not exist, so the file can be neither read nor created, and the
    // read failure is what gets reported.
    fs::path path = dir_.path() / "missing" / ".zorv-client.lock";
    Result<platform::LockFile> lock = acquireLock(path);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(lock.error().message(),
              "잠금 파일 읽기 실패: read " + path.string() + ": " + lock.error().code().message());
}

TEST_F(LockFileTest, AnUnreadableLockFileReportsTheRead) {
    // A directory in place of the file cannot be read as one; acquireLock reports the read and
    // leaves the directory where it is.
    fs::create_directory(path_);
    Result<platform::LockFile> lock = acquireLock(path_);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().message(),
              "잠금 파일 읽기 실패: read " + path_.string() + ": " + lock.error().code().message());
    EXPECT_TRUE(fs::is_directory(path_));
}

TEST(LockFilePath, IsBesideTheExecutable) {
    fs::path path = lockFilePath();
    EXPECT_EQ(path.filename(), ".zorv-client.lock");
    // fs::equivalent compares the directories themselves, so different spellings of the same path
    // still match.
    EXPECT_TRUE(fs::equivalent(path.parent_path(), ZORV_TEST_BINARY_DIR));
}

TEST(ProcessAlive, TakesTheLowThirtyTwoBits) {
    const std::int64_t self = boost::this_process::get_id();
    EXPECT_TRUE(isProcessAlive(self));
    // Only the low 32 bits count: self plus 2^32 truncates back to self.
    EXPECT_TRUE(isProcessAlive(self + (std::int64_t{1} << 32)));
    // No process has these ids; on POSIX 0 and -1 would even address process groups (-1: every
    // process), and ids past INT_MAX wrap to those.
    for (std::int64_t pid :
         {std::int64_t{0}, std::int64_t{1} << 32, std::int64_t{-1}, std::int64_t{-2},
          std::int64_t{INT_MAX} + 1, std::int64_t{0xFFFFFFFF}, std::int64_t{INT64_MIN}}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(isProcessAlive(pid));
    }
    // An id taken from a process that has already ended is not alive.
    EXPECT_FALSE(isProcessAlive(test::endedPid()));
}

// Leading spaces, tabs and carriage returns are skipped, but a line feed ends the search; then
// come one optional sign and decimal digits up to the first other character, and values outside
// the 64-bit range give nothing.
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
