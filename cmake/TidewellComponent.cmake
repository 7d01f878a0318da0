# Shared compile settings for every target of the project.
add_library(tidewell_options INTERFACE)
target_compile_options(tidewell_options INTERFACE -Wall -Wextra -Wpedantic -Wshadow
    # GCC 12 reports impossible overlaps in inlined std::string concatenation at -O2
    # (GCC bug 105651); the warning has no true positives in our code and breaks -Werror.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
if(TIDEWELL_WERROR)
  target_compile_options(tidewell_options INTERFACE -Werror)
endif()
target_compile_definitions(tidewell_options INTERFACE
    TIDEWELL_VERSION="${TIDEWELL_VERSION}" $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
target_include_directories(tidewell_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
# Fuzz targets need coverage feedback from the code they exercise, not only their own file.
if(TIDEWELL_FUZZ)
  target_compile_options(tidewell_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
if(TIDEWELL_SANITIZE)
  target_compile_options(tidewell_options INTERFACE
      -fsanitize=${TIDEWELL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(tidewell_options INTERFACE -fsanitize=${TIDEWELL_SANITIZE})
endif()

# tidewell_component(<name> SOURCES <files...> DEPS <targets...>)
# Defines the static library tidewell_<name>.
function(tidewell_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(tidewell_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(tidewell_${name} PUBLIC tidewell_options ${ARG_DEPS})
endfunction()

# tidewell_test(<name> SOURCES <files...> DEPS <targets...>)
# Defines the GoogleTest binary <name> and registers its tests with CTest.
function(tidewell_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tidewell_options ${ARG_DEPS} tidewell_testsupport GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "TIDEWELL_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# Header-only fixtures shared by tests (TempDir and friends).
add_library(tidewell_testsupport INTERFACE)
target_include_directories(tidewell_testsupport INTERFACE ${PROJECT_SOURCE_DIR})
