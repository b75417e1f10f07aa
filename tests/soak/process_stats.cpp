/*
 * Reads another process's descriptor count, thread count and resident size from its /proc
 * directory, and formats them as one fixed-width line. A value that cannot be read stays 0.
 */
#include "soak/process_stats.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

namespace zorv::soak {

namespace {

// A "Name:  value" line of /proc/<pid>/status, as a number.
size_t statusValue(const std::string& status, const std::string& name) {
    // The caller puts a newline before the text so the first line can be found too; the search for
    // "\nThreads:" will not match another field that merely ends in that name.
    auto at = status.find("\n" + name + ":");
    if (at == std::string::npos) return 0;
    // Skips the newline, the name and the colon; stoul passes over the tab and spaces and stops at
    // " kB", so "VmRSS:\t  7168 kB" gives 7168.
    return std::stoul(status.substr(at + name.size() + 2));
}

}  // namespace

ProcessSample sampleProcess(pid_t pid) {
    const std::filesystem::path proc = fmt::format("/proc/{}", pid);
    ProcessSample sample;
    std::error_code ec;
    // If the process has gone, ec is set and the count stays at what was reached.
    for (auto it = std::filesystem::directory_iterator(proc / "fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++sample.fds;
    }
    std::ifstream in(proc / "status");
    const std::string status = "\n" + std::string(std::istreambuf_iterator<char>(in), {});
    sample.threads = statusValue(status, "Threads");
    sample.rssKiB = statusValue(status, "VmRSS");
    return sample;
}

std::string describe(const ProcessSample& sample) {
    return fmt::format("fds {:3}  threads {:2}  rss {:6} KiB", sample.fds, sample.threads,
                       sample.rssKiB);
}

}  // namespace zorv::soak
