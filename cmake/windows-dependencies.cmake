# Third-party pieces for the Windows cross build, taken from Debian's
# packages without pulling Linux headers into the cross compiler's path.

# nlohmann-json is header-only, but /usr/include as a whole would drag in
# glibc's headers; a folder holding only a link to its own folder is enough.
set(_json_root ${CMAKE_BINARY_DIR}/third-party/json)
file(MAKE_DIRECTORY ${_json_root})
if(NOT EXISTS ${_json_root}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${_json_root}/nlohmann SYMBOLIC)
endif()
add_library(tessaro_nlohmann_json INTERFACE)
target_include_directories(tessaro_nlohmann_json SYSTEM INTERFACE ${_json_root})
add_library(nlohmann_json::nlohmann_json ALIAS tessaro_nlohmann_json)

# GoogleTest from Debian's sources, built for the cross target.
if(TESSARO_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  # It defines GTest::gtest and GTest::gtest_main itself.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/third-party/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# Wide-character Win32 calls everywhere; Windows 10 is the oldest supported.
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00 WINVER=0x0A00)
include(${CMAKE_CURRENT_LIST_DIR}/node-for-windows.cmake)
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
