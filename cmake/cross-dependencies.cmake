# Dependencies of a cross build. Boost, fmt and nlohmann-json are header-only and come from the
# build machine's packages through a folder that holds links to those three alone, so no other
# header of the build machine can reach the cross compiler. GoogleTest is built from Debian's
# sources with the cross compiler.
set(cross_include ${CMAKE_BINARY_DIR}/cross-include)
file(MAKE_DIRECTORY ${cross_include})
foreach(library boost fmt nlohmann)
  file(CREATE_LINK /usr/include/${library} ${cross_include}/${library} SYMBOLIC)
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${cross_include})
add_library(fmt::fmt-header-only INTERFACE IMPORTED)
target_include_directories(fmt::fmt-header-only SYSTEM INTERFACE ${cross_include})
target_compile_definitions(fmt::fmt-header-only INTERFACE FMT_HEADER_ONLY)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${cross_include})

if(ZORV_TESTS)
  set(INSTALL_GTEST OFF)
  # Defines GTest::gtest, GTest::gtest_main, GTest::gmock and GTest::gmock_main.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # Unoptimised like the tests (tests/CMakeLists.txt), for the same reason.
  foreach(target gtest gtest_main gmock gmock_main)
    target_compile_options(${target} PRIVATE -O0)
  endforeach()
endif()
