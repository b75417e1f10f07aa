/*
 * Tests the lock file helpers: creating a file that must not already exist, writing to it and
 * removing it on close, plus remove_unheld_file, which removes a file only while no LockFile holds
 * it. Results are error codes that are false on success. ASSERT_FALSE and EXPECT_FALSE therefore
 * check success, and EXPECT_EQ checks the exact std::errc.
 */
#include "platform/lock_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace zorv::platform {
namespace {

namespace fs = std::filesystem;

class LockFileTest : public testing::Test {
  protected:
    std::string contentAt(const fs::path& path) {
        std::string content;
        // A false code means the read succeeded. The content is returned even after a failure, so
        // the caller's comparison shows what arrived.
        EXPECT_FALSE(read_file(path, content));
        return content;
    }

    test::TempDir dir_;
    fs::path path_ = dir_.path() / ".zorv-client.lock";
};

TEST_F(LockFileTest, CreatesHoldsAndRemovesTheFile) {
    LockFile lock;
    ASSERT_FALSE(lock.create(path_));
    ASSERT_FALSE(lock.write("1234"));
    EXPECT_EQ(contentAt(path_), "1234");
    EXPECT_TRUE((fs::status(path_).permissions() & fs::perms::owner_write) != fs::perms::none);

    lock.close_and_remove();
    EXPECT_FALSE(fs::exists(path_));
    // After removal the lock holds nothing, so a second call must be harmless.
    lock.close_and_remove();  // holds nothing any more
}

TEST_F(LockFileTest, AnExistingFileIsNeverCreatedAgain) {
    std::ofstream(path_) << "5678";
    LockFile lock;
    EXPECT_EQ(lock.create(path_), std::errc::file_exists);
    EXPECT_EQ(contentAt(path_), "5678");
}

TEST_F(LockFileTest, AHeldFileCanBeReadButNotRemoved) {
    LockFile owner;
    ASSERT_FALSE(owner.create(path_));
    // Still empty: the moment a losing copy may find it.
    EXPECT_EQ(contentAt(path_), "");
    // The file is busy while held, even before anything has been written.
    EXPECT_EQ(remove_unheld_file(path_), std::errc::device_or_resource_busy);
    ASSERT_FALSE(owner.write("42"));
    EXPECT_EQ(remove_unheld_file(path_), std::errc::device_or_resource_busy);
    EXPECT_EQ(contentAt(path_), "42");

    LockFile second;
    EXPECT_EQ(second.create(path_), std::errc::file_exists);
}

TEST_F(LockFileTest, AFileLeftBehindByAnOwnerCanBeRemoved) {
    {
        LockFile owner;
        ASSERT_FALSE(owner.create(path_));
        ASSERT_FALSE(owner.write("42"));
    }  // ended without releasing
    EXPECT_EQ(contentAt(path_), "42");
    EXPECT_FALSE(remove_unheld_file(path_));
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(LockFileTest, MovingHandsTheFileOver) {
    LockFile first;
    ASSERT_FALSE(first.create(path_));
    LockFile second(std::move(first));
    // The moved-from lock holds nothing, so closing it leaves the file in place.
    first.close_and_remove();  // holds nothing: the file stays
    EXPECT_TRUE(fs::exists(path_));
    LockFile third;
    third = std::move(second);
    third.close_and_remove();
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(LockFileTest, MissingFilesAreReportedByCode) {
    std::string content;
    EXPECT_EQ(read_file(path_, content), std::errc::no_such_file_or_directory);
    EXPECT_EQ(remove_unheld_file(path_), std::errc::no_such_file_or_directory);
    LockFile lock;
    // A missing parent directory is reported with the same code as a missing file.
    EXPECT_EQ(lock.create(dir_.path() / "missing" / ".zorv-client.lock"),
              std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace zorv::platform
