/*
 * Creates a randomly named directory under the system temporary directory, retrying on name
 * collisions, and removes its whole tree in the destructor.
 */
#pragma once
// A fresh empty directory for one test, removed with everything in it afterwards.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

namespace zorv::test {

class TempDir {
  public:
    TempDir() {
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            path_ =
                std::filesystem::temp_directory_path() / ("zorv-test-" + std::to_string(random()));
            // create_directory returns false when the name already exists, so a taken name leads
            // to another attempt.
            if (std::filesystem::create_directory(path_)) return;
        }
        ADD_FAILURE() << "no fresh directory under " << std::filesystem::temp_directory_path();
    }
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace zorv::test
