// The helper program behind tests/support/helper_process.hpp.

#include <chrono>
#include <string_view>
#include <thread>

#include "platform/console.hpp"
#include "support/test_child.hpp"

int main(int argc, char** argv) {
    // With no argument the mode is empty and falls through to status 2.
    std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "wait") {
        // Sleeps until something outside ends the process.
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    if (mode == "korean-line") {
        zorv::platform::write_stdout(zorv::test::koreanLine);
        return 0;
    }
    // "exit" ends cleanly; any unknown mode ends with status 2.
    return mode == "exit" ? 0 : 2;
}
