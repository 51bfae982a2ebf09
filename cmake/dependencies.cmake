# Every outside library the build uses, found in one place. A missing one stops the configure
# step with a single line naming the Debian package that brings it (scripts/setup installs them
# all; scripts/check-deps proves that list complete against what the build really used).

function(vlm_missing what package)
  message(FATAL_ERROR "missing ${what}: install the Debian package ${package} (or run scripts/setup)")
endfunction()

find_package(PkgConfig QUIET)
if(NOT PKG_CONFIG_FOUND)
  vlm_missing("pkg-config" pkg-config)
endif()

# pkg-config module(s) -> PkgConfig::<prefix>
function(vlm_pkg prefix package)
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET GLOBAL ${ARGN})
  if(NOT ${prefix}_FOUND)
    list(JOIN ARGN " " modules)
    vlm_missing("${modules}" ${package})
  endif()
endfunction()

find_package(Threads REQUIRED)

find_package(fmt QUIET)
if(NOT fmt_FOUND)
  vlm_missing("fmt" libfmt-dev)
endif()
find_package(nlohmann_json 3.11 QUIET)
if(NOT nlohmann_json_FOUND)
  vlm_missing("nlohmann json 3.11" nlohmann-json3-dev)
endif()
find_package(OpenSSL QUIET)
if(NOT OPENSSL_FOUND)
  vlm_missing("OpenSSL" libssl-dev)
endif()

vlm_pkg(RE2 libre2-dev re2)
vlm_pkg(HTTPLIB libcpp-httplib-dev cpp-httplib)
vlm_pkg(LIBCURL libcurl4-openssl-dev libcurl)
vlm_pkg(LIBPSL libpsl-dev libpsl)
vlm_pkg(GIO libglib2.0-dev gio-2.0)
if(VELMORA_WINDOW)
  vlm_pkg(GTK libgtk-3-dev gtk+-3.0)
  vlm_pkg(GTKWEB libwebkit2gtk-4.1-dev gtk+-3.0 webkit2gtk-4.1)
endif()

# Standalone asio is header-only and ships no CMake or pkg-config file.
find_path(ASIO_INCLUDE_DIR asio.hpp)
if(NOT ASIO_INCLUDE_DIR)
  vlm_missing("asio.hpp (standalone asio)" libasio-dev)
endif()
add_library(vlm_asio INTERFACE IMPORTED GLOBAL)
target_include_directories(vlm_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(vlm_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(vlm_asio INTERFACE Threads::Threads)

if(BUILD_TESTING)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    vlm_missing("GoogleTest" "libgtest-dev and libgmock-dev")
  endif()
endif()
if(VELMORA_BENCH)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    vlm_missing("Google Benchmark" libbenchmark-dev)
  endif()
endif()
