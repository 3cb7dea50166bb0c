# `make package`: a deb (and an rpm where rpmbuild exists) holding lumareth,
# qx-speech and the libraries they load in /usr/lib/lumareth, a /usr/bin link,
# the icons, the desktop entry, the manual page, the changelog and the
# copyright file. Everything installed is stripped, and the deb's dependencies
# come from what its programs and libraries need (dpkg-shlibdeps). Before
# packing, each package's lumareth gets its package kind written into its
# marker (scripts/mark-package-kind), which is how an installed program knows
# it may update itself.
#
# A build that carries a test update key, a test CA or another feed host is
# not packaged: the release settings are checked here and again on the deb.
set(LUMARETH_RELEASE_UPDATE_HOST "updates.lumareth.dev")
file(READ ${CMAKE_SOURCE_DIR}/shell/src/config/release-update-key.b64 LUMARETH_RELEASE_PUBKEY)
string(STRIP "${LUMARETH_RELEASE_PUBKEY}" LUMARETH_RELEASE_PUBKEY)

# The package's version is the program's (scripts/check-package reads it there too).
set(lumareth_config_file ${CMAKE_SOURCE_DIR}/shell/src/config/lumareth.json)
file(READ ${lumareth_config_file} lumareth_config)
string(JSON LUMARETH_VERSION GET "${lumareth_config}" version)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${lumareth_config_file})

set(lib_dir lib/lumareth)
install(TARGETS lumareth qx-speech RUNTIME DESTINATION ${lib_dir})
install(FILES ${SHERPA_ONNX_LIBS} DESTINATION ${lib_dir})
# A package's install strips the targets only; the recognition libraries
# arrive with their symbol tables.
foreach(lib ${SHERPA_ONNX_LIBS})
  get_filename_component(name ${lib} NAME)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${lib_dir}/${name}\" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"${name} could not be stripped\")
    endif()
  endif()")
endforeach()
install(CODE "file(MAKE_DIRECTORY \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin)
  file(CREATE_LINK ../${lib_dir}/lumareth \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/lumareth SYMBOLIC)")
install(FILES ${CMAKE_SOURCE_DIR}/shell/packaging/dev.tessavar.lumareth.desktop DESTINATION share/applications)
foreach(pair "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET pair 0 file)
  list(GET pair 1 size)
  install(FILES ${CMAKE_SOURCE_DIR}/shell/icons/${file} DESTINATION share/icons/hicolor/${size}/apps
    RENAME dev.tessavar.lumareth.png)
endforeach()

# The manual page and the changelog, compressed as Debian wants them (gzip -9,
# no name or time stamp in the header).
set(packaging_dir ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_SOURCE_DIR}/shell/packaging/lumareth.1 ${packaging_dir}/lumareth.1 @ONLY)
add_custom_command(OUTPUT ${packaging_dir}/lumareth.1.gz ${packaging_dir}/changelog.gz
  COMMAND gzip -9nkf ${packaging_dir}/lumareth.1
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/shell/packaging/changelog ${packaging_dir}/changelog
  COMMAND gzip -9nf ${packaging_dir}/changelog
  DEPENDS ${packaging_dir}/lumareth.1 ${CMAKE_SOURCE_DIR}/shell/packaging/changelog
  VERBATIM)
add_custom_target(package-documents ALL DEPENDS ${packaging_dir}/lumareth.1.gz ${packaging_dir}/changelog.gz)
install(FILES ${packaging_dir}/lumareth.1.gz DESTINATION share/man/man1)
install(FILES ${packaging_dir}/changelog.gz ${CMAKE_SOURCE_DIR}/shell/packaging/copyright DESTINATION share/doc/lumareth)
install(FILES ${CMAKE_SOURCE_DIR}/shell/packaging/lintian-overrides DESTINATION share/lintian/overrides RENAME lumareth)

set(CPACK_PACKAGE_NAME lumareth)
set(CPACK_PACKAGE_VERSION ${LUMARETH_VERSION})
set(CPACK_PACKAGE_VENDOR "Lumareth")
set(CPACK_PACKAGE_CONTACT "Lumareth <packages@lumareth.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop shell with on-computer dictation and tablet pairing")
set(CPACK_PACKAGE_DESCRIPTION "The Lumareth desktop application: the shell starts its local service,
shows the service's pages in native windows, keeps the team windows, installs
signed updates and pairs tablets through a relay with an end-to-end encrypted
channel. The speech service beside it records dictation and recognises it on
this computer.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Every ELF file's needs, the bundled recognition libraries' included; those
# libraries themselves are the package's own.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${SHERPA_ONNX_DIR})
# The updater installs a newer deb through pkexec.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS pkexec)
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
  DEPENDS lumareth qx-speech package-documents
  USES_TERMINAL)

# The package test packs into a folder of its own and checks the deb.
add_test(NAME package.deb
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-package --pack ${CMAKE_BINARY_DIR} ${LUMARETH_RELEASE_PUBKEY})
set_tests_properties(package.deb PROPERTIES LABELS "package" TIMEOUT 300)
