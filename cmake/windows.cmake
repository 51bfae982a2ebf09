# The Windows build (the `windows` preset, cross-compiled with cmake/toolchain-mingw64.cmake):
# the core, the client's layers that have their Windows implementations, and their tests. The outside libraries come from scripts/windows-deps' cache, built
# from Debian's source packages; asio and nlohmann json are the Linux packages' headers.

# The programs' resources (icon, manifest, version) are compiled by windres.
enable_language(RC)

execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/windows-deps --prefixes
                OUTPUT_VARIABLE vlm_win_prefixes ERROR_VARIABLE vlm_win_error RESULT_VARIABLE vlm_win_rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT vlm_win_rc EQUAL 0)
  message(FATAL_ERROR "${vlm_win_error}")
endif()
string(REPLACE "\n" ";" vlm_win_prefixes "${vlm_win_prefixes}")
list(PREPEND CMAKE_PREFIX_PATH ${vlm_win_prefixes})
set(vlm_win_pc "")
foreach(p IN LISTS vlm_win_prefixes)
  list(APPEND vlm_win_pc ${p}/lib/pkgconfig)
  # Some private dependencies are named without their folder (GnuTLS's -lgmp).
  link_directories(${p}/lib)
endforeach()
list(JOIN vlm_win_pc ":" vlm_win_pc)
set(ENV{PKG_CONFIG_LIBDIR} "${vlm_win_pc}")
set(ENV{PKG_CONFIG_PATH} "")
# Static libraries need what their own dependencies link too.
set(PKG_CONFIG_ARGN --static CACHE STRING "" FORCE)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET GLOBAL libbrotlidec libbrotlienc)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET GLOBAL libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(NGHTTP3 REQUIRED IMPORTED_TARGET GLOBAL libnghttp3)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET GLOBAL gnutls)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET GLOBAL re2)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET GLOBAL libcurl)
pkg_check_modules(LIBPSL REQUIRED IMPORTED_TARGET GLOBAL libpsl)
# Static builds of these declare their API without dllimport only when told.
target_compile_definitions(PkgConfig::NGTCP2 INTERFACE NGTCP2_STATICLIB)
target_compile_definitions(PkgConfig::NGHTTP3 INTERFACE NGHTTP3_STATICLIB)
target_compile_definitions(PkgConfig::LIBCURL INTERFACE CURL_STATICLIB)

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(vlm_asio INTERFACE IMPORTED GLOBAL)
target_include_directories(vlm_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Windows 10 is the oldest system the program is for.
target_compile_definitions(vlm_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(vlm_asio INTERFACE Threads::Threads ws2_32 mswsock)

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # Discovery runs the test programs under Wine, whose first start in a fresh prefix is slow.
  function(vlm_unit_test name)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 180)
  endfunction()
endif()

# Icon, manifest and version of a program of ours (packaging/windows/program.rc.in).
function(vlm_windows_resources target name description manifest)
  set(dir ${CMAKE_BINARY_DIR}/resources/${target})
  set(VLM_RC_ICON ${CMAKE_SOURCE_DIR}/packaging/windows/velmora.ico)
  set(VLM_RC_MANIFEST ${dir}/program.manifest)
  set(VLM_RC_NAME ${name})
  set(VLM_RC_DESCRIPTION ${description})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/${manifest}.in ${VLM_RC_MANIFEST} @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/program.rc.in ${dir}/program.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/program.rc)
  set_property(SOURCE ${dir}/program.rc APPEND PROPERTY OBJECT_DEPENDS ${VLM_RC_ICON} ${VLM_RC_MANIFEST})
endfunction()

add_subdirectory(core)
vlm_windows_resources(velmora-new-core velmora-new-core.exe "Velmora proxy core" core.manifest)

# The client.
include_directories(${CMAKE_SOURCE_DIR}/src)
# The C runtime declares gmtime_r and localtime_r only when asked for them.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
add_subdirectory(src)
vlm_windows_resources(velmora velmora.exe "Velmora" client.manifest)

if(BUILD_TESTING)
  add_subdirectory(tests/windows)
  add_subdirectory(tests/core)
  # Run on the build machine, not under Wine: the program may import only Windows' own DLLs.
  add_test(NAME core_exe_imports_only_system_dlls COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-imports $<TARGET_FILE:velmora-new-core>)
endif()
