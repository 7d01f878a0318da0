# Installing (cmake --install) and the Debian package (cpack -G DEB): the two programs, their
# manual pages, and the README and examples under share/doc/tidewell.
include(GNUInstallDirs)

install(TARGETS tidewell tidewell-policy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages carry the version; Debian installs them compressed.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(TIDEWELL_MAN_PAGES tidewell.1 tidewell-policy.1)
set(man_outputs "")
foreach(page IN LISTS TIDEWELL_MAN_PAGES)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page} ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  add_custom_command(
      OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
      COMMAND ${GZIP_PROGRAM} -9nf -k ${CMAKE_BINARY_DIR}/man/${page}
      DEPENDS ${CMAKE_BINARY_DIR}/man/${page}
      COMMENT "Compressing the manual page ${page}")
  list(APPEND man_outputs ${CMAKE_BINARY_DIR}/man/${page}.gz)
endforeach()
add_custom_target(tidewell_man ALL DEPENDS ${man_outputs})
install(FILES ${man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Debian's version order puts "0.1.0~dev" before the release "0.1.0".
string(REPLACE "-" "~" TIDEWELL_DEB_VERSION "${TIDEWELL_VERSION}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tidewell)
set(CPACK_PACKAGE_VERSION ${TIDEWELL_DEB_VERSION})
set(TIDEWELL_PACKAGE_CONTACT "tidewell maintainers <root@localhost>" CACHE STRING
    "the Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${TIDEWELL_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "language-model agent for Linux system administration under a declared policy")
set(CPACK_PACKAGE_DESCRIPTION
    "tidewell works through task files in a project directory with an OpenAI-compatible model\n"
    "server, checks every command the model asks for against the execution policy declared in\n"
    "agent.md before anything runs, and records what happened in an audit log.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the programs link (dpkg-shlibdeps), and the certificates that TLS to a
# model server or the web tools needs; bash runs the shell tool's scripts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates, bash")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "man-db")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "systemd")
set(CPACK_STRIP_FILES ON)
include(CPack)
