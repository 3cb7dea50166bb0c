# `make package`: a deb (and an rpm where rpmbuild exists) holding lumareth,
# qx-speech and the libraries they load in /usr/lib/lumareth, a /usr/bin link,
# the icons and the desktop entry. Before packing, each package's lumareth
# gets its package kind written into its marker (scripts/mark-package-kind),
# which is how an installed program knows it may update itself.
#
# A build that carries a test update key, a test CA or another feed host is
# not packaged: the release settings are checked here and again on the deb.
set(LUMARETH_RELEASE_UPDATE_HOST "updates.lumareth.dev")
file(READ ${CMAKE_SOURCE_DIR}/shell/src/config/release-update-key.b64 LUMARETH_RELEASE_PUBKEY)
string(STRIP "${LUMARETH_RELEASE_PUBKEY}" LUMARETH_RELEASE_PUBKEY)

set(lib_dir lib/lumareth)
install(TARGETS lumareth qx-speech RUNTIME DESTINATION ${lib_dir})
install(FILES ${SHERPA_ONNX_LIBS} DESTINATION ${lib_dir})
install(CODE "file(MAKE_DIRECTORY \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin)
  file(CREATE_LINK ../${lib_dir}/lumareth \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/lumareth SYMBOLIC)")
install(FILES ${CMAKE_SOURCE_DIR}/shell/packaging/dev.tessavar.lumareth.desktop DESTINATION share/applications)
foreach(pair "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES ${CMAKE_SOURCE_DIR}/shell/icons/${file} DESTINATION share/icons/hicolor/${size}/apps
    RENAME dev.tessavar.lumareth.png)
endforeach()

set(CPACK_PACKAGE_NAME lumareth)
set(CPACK_PACKAGE_VERSION 0.6.3)
set(CPACK_PACKAGE_VENDOR "Lumareth")
set(CPACK_PACKAGE_CONTACT "Lumareth <packages@lumareth.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lumareth desktop shell and speech service")
set(CPACK_PACKAGE_DESCRIPTION
  "Lumareth desktop shell: runs the local service (Node sidecar), shows its UI, updates itself (signed).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libgtk-3-0, libwebkit2gtk-4.1-0, libcurl4, libssl3, libicu72, libbrotli1, zlib1g, libstdc++6 (>= 12)")
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE "Proprietary")
set(CPACK_RPM_PACKAGE_AUTORE NO)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/LumarethMarkPackage.cmake)
set(CPACK_LUMARETH_MARKER ${CMAKE_SOURCE_DIR}/scripts/mark-package-kind)
set(CPACK_GENERATOR DEB)
find_program(RPMBUILD_EXECUTABLE rpmbuild)
if(RPMBUILD_EXECUTABLE)
  list(APPEND CPACK_GENERATOR RPM)
endif()
include(CPack)

if(LUMARETH_UPDATE_CA OR NOT LUMARETH_UPDATE_PUBKEY STREQUAL LUMARETH_RELEASE_PUBKEY
   OR NOT LUMARETH_UPDATE_HOST STREQUAL LUMARETH_RELEASE_UPDATE_HOST)
  set(LUMARETH_RELEASE_BUILD OFF)
else()
  set(LUMARETH_RELEASE_BUILD ON)
endif()
add_custom_target(release-package
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-release-settings ${LUMARETH_RELEASE_BUILD}
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake -B ${CMAKE_BINARY_DIR}/packages
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-package ${CMAKE_BINARY_DIR}/packages ${CMAKE_BINARY_DIR}
    ${LUMARETH_RELEASE_PUBKEY}
  DEPENDS lumareth qx-speech
  USES_TERMINAL)

# The package test packs into a folder of its own and checks the deb.
add_test(NAME package.deb
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-package --pack ${CMAKE_BINARY_DIR} ${LUMARETH_RELEASE_PUBKEY})
set_tests_properties(package.deb PROPERTIES LABELS "package" TIMEOUT 300)
