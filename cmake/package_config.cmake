# Read by cpack when it packs. The core carries its QUIC module inside its own file, where
# dpkg-shlibdeps cannot see it: the libraries the module loads join Depends here.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(vlm_scratch "${CPACK_TOPLEVEL_DIRECTORY}/quic-module-deps")
  file(REMOVE_RECURSE "${vlm_scratch}")
  file(MAKE_DIRECTORY "${vlm_scratch}/debian")
  file(TOUCH "${vlm_scratch}/debian/control")
  execute_process(COMMAND dpkg-shlibdeps -O "${CPACK_VLM_QUIC_MODULE}"
                  WORKING_DIRECTORY "${vlm_scratch}" RESULT_VARIABLE vlm_rc OUTPUT_VARIABLE vlm_out ERROR_VARIABLE vlm_err)
  if(NOT vlm_rc EQUAL 0 OR NOT vlm_out MATCHES "^shlibs:Depends=")
    message(FATAL_ERROR "dpkg-shlibdeps on the QUIC module failed: ${vlm_err}")
  endif()
  string(REGEX REPLACE "^shlibs:Depends=([^\n]*).*" "\\1" vlm_deps "${vlm_out}")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${vlm_deps}")
endif()
