/*
 * Checks the process helpers against outside views. The id must match Boost.Process's, and
 * process_alive must track a helper child before and after it ends. executable_path must name this
 * test binary by an absolute path to a regular file.
 */
#include "platform/process.hpp"

#include <boost/process/environment.hpp>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/helper_process.hpp"

namespace zorv::platform {
namespace {

namespace fs = std::filesystem;

TEST(CurrentProcessId, IsTheIdOthersSeeUsBy) {
    // The cast brings Boost's id to the helper's 32-bit type for the comparison.
    EXPECT_EQ(current_process_id(), static_cast<std::uint32_t>(boost::this_process::get_id()));
}

TEST(ProcessAlive, WhileItRunsAndNoLongerOnceItHasEnded) {
    EXPECT_TRUE(process_alive(current_process_id()));

    test::HelperProcess child("wait");
    EXPECT_TRUE(process_alive(child.pid()));
    // Ended; on Windows still known to the system while the child's handle is open.
    child.end();
    child.wait();
    EXPECT_FALSE(process_alive(child.pid()));
    // Ended and forgotten.
    EXPECT_FALSE(process_alive(test::endedPid()));
    // Zero is never reported as a live process.
    EXPECT_FALSE(process_alive(0));
}

TEST(ExecutablePath, NamesThisTestProgramByItsFullPath) {
    std::optional<fs::path> path = executable_path();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->is_absolute());
    EXPECT_EQ(path->filename(), ZORV_TEST_EXECUTABLE_NAME);
    EXPECT_TRUE(fs::is_regular_file(*path));
}

}  // namespace
}  // namespace zorv::platform
