#pragma once
// Environment variables for tests.

namespace zorv::test {

void setEnvironment(const char* name, const char* value);
void unsetEnvironment(const char* name);

}  // namespace zorv::test
