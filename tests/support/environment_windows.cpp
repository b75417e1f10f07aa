#include <cstdlib>

#include "support/environment.hpp"

namespace zorv::test {

void setEnvironment(const char* name, const char* value) {
    ::_putenv_s(name, value);
}
// An empty value removes the variable.
void unsetEnvironment(const char* name) {
    ::_putenv_s(name, "");
}

}  // namespace zorv::test
