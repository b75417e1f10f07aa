# The stock yamux peer (Go), built offline from Debian's golang-go and
# golang-github-hashicorp-yamux-dev, and zorv_peer_process, which runs it as a child process.
# Defines ZORV_YAMUX_PEER, the path of the built program. Used by the interop tests and the
# benchmark.
include_guard(GLOBAL)

find_program(GO_EXECUTABLE go REQUIRED)
set(peer_source_dir ${CMAKE_CURRENT_LIST_DIR}/peer)
set(peer_build_dir ${PROJECT_BINARY_DIR}/yamux-peer)
# Global, for every directory that includes this file after the first.
set(ZORV_YAMUX_PEER ${peer_build_dir}/yamux-peer CACHE INTERNAL "the built Go yamux peer")
file(GLOB peer_sources CONFIGURE_DEPENDS ${peer_source_dir}/*.go)

add_custom_command(
  OUTPUT ${ZORV_YAMUX_PEER}
  COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOFLAGS= GOPATH=${peer_build_dir}/gopath:/usr/share/gocode
          GOCACHE=${peer_build_dir}/gocache ${GO_EXECUTABLE} build -o ${ZORV_YAMUX_PEER} .
  WORKING_DIRECTORY ${peer_source_dir}
  DEPENDS ${peer_sources}
  COMMENT "Building the Go yamux peer"
  VERBATIM)
add_custom_target(yamux_peer ALL DEPENDS ${ZORV_YAMUX_PEER})

add_library(zorv_peer_process STATIC ${CMAKE_CURRENT_LIST_DIR}/peer_process.cpp)
target_include_directories(zorv_peer_process PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(zorv_peer_process PRIVATE ZORV_YAMUX_PEER="${ZORV_YAMUX_PEER}")
target_link_libraries(zorv_peer_process PRIVATE zorv_options)
add_dependencies(zorv_peer_process yamux_peer)
