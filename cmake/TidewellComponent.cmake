# Shared compile settings for every target of the project.
add_library(tidewell_options INTERFACE)
target_compile_options(tidewell_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow
    # GCC 12 reports impossible sizes and overlaps inside inlined std::string code at -O2
    # (GCC bugs 105329, 105651): false positives that would break -Werror. AddressSanitizer
    # covers the real out-of-bounds accesses these warnings are meant to find.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds>)
if(TIDEWELL_WERROR)
  target_compile_options(tidewell_options INTERFACE -Werror)
endif()
target_compile_definitions(tidewell_options INTERFACE
    TIDEWELL_VERSION="${TIDEWELL_VERSION}" $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
target_include_directories(tidewell_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
# Every file is compiled with -pthread (some libraries' flags add it anyway), so that all of
# them agree with the precompiled headers below.
target_compile_options(tidewell_options INTERFACE -pthread)
target_link_libraries(tidewell_options INTERFACE Threads::Threads)
if(TIDEWELL_SANITIZE)
  target_compile_options(tidewell_options INTERFACE
      -fsanitize=${TIDEWELL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(tidewell_options INTERFACE -fsanitize=${TIDEWELL_SANITIZE})
endif()

# Two precompiled headers shared by every target (one for libraries and programs, one for
# tests): nlohmann's and fmt's headers are most of the compile time of a typical file.
set(TIDEWELL_PCH_HEADERS
    <nlohmann/json.hpp> <fmt/format.h> <chrono> <filesystem> <functional> <map> <memory>
    <optional> <string> <string_view> <vector>)
file(WRITE ${CMAKE_BINARY_DIR}/tidewell_pch.cpp "")
add_library(tidewell_pch OBJECT ${CMAKE_BINARY_DIR}/tidewell_pch.cpp)
target_link_libraries(tidewell_pch PRIVATE tidewell_options nlohmann_json::nlohmann_json fmt::fmt)
target_precompile_headers(tidewell_pch PRIVATE ${TIDEWELL_PCH_HEADERS})
add_library(tidewell_pch_test OBJECT ${CMAKE_BINARY_DIR}/tidewell_pch.cpp)
target_link_libraries(tidewell_pch_test PRIVATE tidewell_options nlohmann_json::nlohmann_json
    fmt::fmt GTest::gmock)
target_precompile_headers(tidewell_pch_test PRIVATE ${TIDEWELL_PCH_HEADERS}
    <gtest/gtest.h> <gmock/gmock.h>)

# tidewell_component(<name> SOURCES <files...> DEPS <targets...>)
# Defines the static library tidewell_<name>.
function(tidewell_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tidewell_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(tidewell_${name} PUBLIC tidewell_options ${ARG_DEPS})
  target_precompile_headers(tidewell_${name} REUSE_FROM tidewell_pch)
endfunction()

# tidewell_test(<name> SOURCES <files...> DEPS <targets...>)
# Defines the GoogleTest binary <name> and registers its tests with CTest.
function(tidewell_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tidewell_options ${ARG_DEPS} tidewell_testsupport GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM tidewell_pch_test)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "TIDEWELL_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# Header-only fixtures shared by tests (TempDir and friends).
add_library(tidewell_testsupport INTERFACE)
target_include_directories(tidewell_testsupport INTERFACE ${PROJECT_SOURCE_DIR})

# Adds every subfolder of the current folder that has a CMakeLists.txt, in name order: bench/,
# fuzz/ and tests/ hold one folder per component they serve.
function(tidewell_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
