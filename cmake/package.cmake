# Installation layout and the Debian package (scripts/package): the program, its window
# module and its core under /opt/velmora (the program finds the core beside itself), a
# launcher in PATH, a desktop entry and an icon.
set(VLM_PREFIX opt/velmora)
install(TARGETS velmora RUNTIME DESTINATION ${VLM_PREFIX})
install(TARGETS velmora-new-core RUNTIME DESTINATION ${VLM_PREFIX}/core)
if(VELMORA_WINDOW)
  install(TARGETS velmora-window LIBRARY DESTINATION ${VLM_PREFIX})
endif()
# /usr/bin/velmora points at the program; a relative link keeps the package relocatable.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK ../../opt/velmora/velmora ${CMAKE_BINARY_DIR}/packaging/velmora SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/velmora DESTINATION usr/bin)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/velmora.desktop DESTINATION usr/share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/velmora.svg DESTINATION usr/share/icons/hicolor/scalable/apps)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_PACKAGE_CONTACT "Velmora <support@velmora.test>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Velmora proxy service desktop client")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_FILE_NAME velmora-${PROJECT_VERSION}-amd64.deb)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The libraries the programs link are found by dpkg-shlibdeps; pkexec runs updates; the page
# marks notifications and diagnosis rows with colour emoji.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ... and those of the core's embedded QUIC module, which it cannot see.
set(CPACK_VLM_QUIC_MODULE ${CMAKE_BINARY_DIR}/core/velmora-quic.so)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_config.cmake)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec, fonts-noto-color-emoji")
include(CPack)
