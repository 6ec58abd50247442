# Small helpers so every area declares its tests, fuzz targets and benchmarks
# the same way.

# tw_add_gtest(name SOURCES a.cpp ... LIBS lib ... [LABELS l ...] [LOCK resource])
# LOCK: cases holding the same resource (something host-wide, such as the
# process list a single-instance test reads) never run at the same time.
# Tests are discovered when ctest runs, so `ctest -j` schedules single cases
# rather than whole binaries. They find the build's programs through
# $TW_BUILD_BIN and the sources through the TW_SOURCE_DIR definition.
function(tw_add_gtest name)
  cmake_parse_arguments(T "" "LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} twinternal GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(T_LOCK_PROPERTY)
  if(T_LOCK)
    set(T_LOCK_PROPERTY RESOURCE_LOCK ${T_LOCK})
  endif()
  # The source folder is compiled in: gtest_discover_tests would split an
  # ENVIRONMENT of two entries into separate properties.
  target_compile_definitions(${name} PRIVATE TW_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "TW_BUILD_BIN=${CMAKE_BINARY_DIR}/bin" LABELS "${T_LABELS}" ${T_LOCK_PROPERTY})
endfunction()

# tw_add_fuzz(name SOURCES a.cpp ... LIBS lib ...)
# The target defines LLVMFuzzerTestOneInput; seed inputs go in tests/corpus/<name>/. With TW_FUZZ it is a libFuzzer
# binary; otherwise it links a small driver that replays a fixed number of
# pseudo-random inputs, so the ordinary suite still exercises the target.
function(tw_add_fuzz name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(TW_FUZZ)
    add_executable(${name} ${T_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${name} ${T_SOURCES} ${CMAKE_SOURCE_DIR}/tests/fuzz_replay_main.cpp)
    add_test(NAME ${name} COMMAND ${name} ${CMAKE_SOURCE_DIR}/tests/corpus/${name})
    set_tests_properties(${name} PROPERTIES LABELS fuzz
      ENVIRONMENT "TW_BUILD_BIN=${CMAKE_BINARY_DIR}/bin;TW_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} twinternal Threads::Threads)
endfunction()

# tw_add_bench(name SOURCES a.cpp ... LIBS lib ...)
function(tw_add_bench name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} twinternal benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# Adds every immediate subfolder of `dir` that has a CMakeLists.txt.
function(tw_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true ${dir}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# tw_windows_program(target GUI|CONSOLE|DLL)
# Shapes a program of the system for Windows: its subsystem (a windowed
# program without a console, or a console program; DLL for a library) and its
# file name as Windows has it (Linux names the programs "keelhost.exe" by hand,
# here the toolchain adds the suffix; call it after OUTPUT_NAME is set). Does
# nothing on Linux, so a CMakeLists calls it unconditionally.
function(tw_windows_program target kind)
  if(NOT TW_WINDOWS)
    return()
  endif()
  if(kind STREQUAL "GUI")
    target_link_options(${target} PRIVATE -mwindows)
  elseif(kind STREQUAL "CONSOLE")
    target_link_options(${target} PRIVATE -mconsole)
  elseif(NOT kind STREQUAL "DLL")
    message(FATAL_ERROR "tw_windows_program(${target}): kind is GUI, CONSOLE or DLL, not ${kind}")
  endif()
  set_target_properties(${target} PROPERTIES PREFIX "")
  get_target_property(name ${target} OUTPUT_NAME)
  if(name)
    string(REGEX REPLACE "\\.(exe|dll)$" "" name "${name}")
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${name})
  endif()
endfunction()
