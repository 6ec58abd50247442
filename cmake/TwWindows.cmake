# The Windows configuration: the system's user-mode programs, built from the
# same sources as on Linux, against the real Windows libraries instead of the
# platform layer. Included by the top-level CMakeLists when the toolchain
# targets Windows (cmake/mingw-w64.cmake); platform/, the tests, the tools of
# the layer and the benchmarks are not part of it.
#
# A program joins in two steps (see docs/windows-build.md):
#   1. its folder is listed in TW_WINDOWS_DIRS in the top-level CMakeLists;
#   2. its CMakeLists calls tw_windows_program(<target> GUI|CONSOLE|DLL) next to
#      its Linux declaration, and keeps Linux-only targets (tests, layer
#      tools) inside `if(NOT TW_WINDOWS)`.
# The targets the system links on Linux keep their names here, so the
# programs' link lines do not change:
#   twplatform       the Windows import libraries the system uses (also
#                    under the names of the layer's areas: twole32, ...)
#   twwinmain        the wide-character entry (wWinMain / wmain), -municode
#   SQLite::SQLite3  SQLite from the pinned amalgamation (scripts/setup.sh)

# -O2 as the Linux build has it: GCC 12's -O3 warns falsely inside the C++
# library's string concatenation.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")

# Resource scripts go through windres (cmake/mingw-w64.cmake names it).
enable_language(RC)

# The system is written with the wide-character interfaces throughout.
add_compile_definitions(UNICODE _UNICODE)
# No mingw run-time DLLs beside the programs: the C++ library, libgcc and
# winpthreads go into each image.
add_link_options(-static)

# An import library that nothing references adds no import to an image, so
# one list serves every program.
add_library(twplatform INTERFACE)
target_link_libraries(twplatform INTERFACE
  ws2_32 fltlib userenv wtsapi32 advapi32 iphlpapi ole32 oleaut32 uuid shell32 shlwapi user32 gdi32 vssapi)
# The layer's user-mode libraries by area: here each is the same real Windows.
foreach(area twkernel32 twadvapi32 twws2_32 twfltlib twiphlpapi
             twole32 twoleaut32 twshell32 twshell32ui twuser32 twvss)
  add_library(${area} INTERFACE)
  target_link_libraries(${area} INTERFACE twplatform)
endforeach()
# MSXML's class identifiers are declared by mingw-w64 but defined nowhere.
add_library(twmsxml3 STATIC ${CMAKE_CURRENT_LIST_DIR}/windows/msxml3_ids.c)
target_link_libraries(twmsxml3 PUBLIC twplatform)

# The entries of wWinMain and wmain programs.
add_library(twwinmain INTERFACE)
target_link_options(twwinmain INTERFACE -municode)
add_library(twwmain ALIAS twwinmain)

set(TW_SQLITE_DIR ${CMAKE_SOURCE_DIR}/deps/sqlite CACHE PATH
    "folder with the SQLite amalgamation (sqlite3.c, sqlite3.h), laid by scripts/setup.sh")
if(NOT EXISTS ${TW_SQLITE_DIR}/sqlite3.c)
  message(FATAL_ERROR "SQLite amalgamation not found in ${TW_SQLITE_DIR}: run scripts/setup.sh")
endif()
add_library(twsqlite STATIC ${TW_SQLITE_DIR}/sqlite3.c)
target_include_directories(twsqlite SYSTEM PUBLIC ${TW_SQLITE_DIR})
# Serialized: the service shares one connection per database between threads.
target_compile_definitions(twsqlite PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
# SQLite's own code, built as its authors ship it: its warnings are not ours.
target_compile_options(twsqlite PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS twsqlite)
