#pragma once
// What a running process holds, read from /proc: open file descriptors, threads, resident size.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace zorv::soak {

struct ProcessSample {
    size_t fds = 0;
    size_t threads = 0;
    size_t rssKiB = 0;
};

ProcessSample sampleProcess(pid_t pid);

std::string describe(const ProcessSample& sample);

}  // namespace zorv::soak
