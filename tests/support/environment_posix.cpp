/*
 * Sets and removes environment variables through the POSIX calls.
 */
#include <cstdlib>

#include "support/environment.hpp"

namespace zorv::test {

// The 1 makes it replace a value that already exists.
void setEnvironment(const char* name, const char* value) {
    ::setenv(name, value, 1);
}
void unsetEnvironment(const char* name) {
    ::unsetenv(name);
}

}  // namespace zorv::test
