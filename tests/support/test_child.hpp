#pragma once
// What the helper program zorv_test_child does, shared by the helper and the tests.

#include <string_view>

namespace zorv::test {

// Written to standard output, whole, in the mode "korean-line".
inline constexpr std::string_view koreanLine = "[Player] 접속: 스티브 (한국어 줄)\n";

}  // namespace zorv::test
