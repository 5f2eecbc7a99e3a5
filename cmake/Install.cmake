# What `cmake --install` puts where (GNU layout), and the Debian package CPack makes of it.
# The programs install themselves from their own folders (ui/console, ui/qt); this file adds the
# manual pages, the example settings, the user service and the desktop entry.

# Manual pages: the version is filled in, then they are compressed as Debian wants them.
find_program(QUELMAR_GZIP gzip REQUIRED)
set(quelmar_man_pages quelmar-cli.1 quelmar-tool.1 quelmar.ini.5)
if(QUELMAR_GUI)
  list(APPEND quelmar_man_pages quelmar.1)
endif()
set(quelmar_man_outputs)
foreach(page IN LISTS quelmar_man_pages)
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.gz
    COMMAND ${QUELMAR_GZIP} -9 -n -c ${PROJECT_BINARY_DIR}/man/${page} > ${PROJECT_BINARY_DIR}/man/${page}.gz
    DEPENDS ${PROJECT_BINARY_DIR}/man/${page}
    VERBATIM)
  list(APPEND quelmar_man_outputs ${PROJECT_BINARY_DIR}/man/${page}.gz)
  string(REGEX MATCH "[0-9]$" section ${page})
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
# Debian wants a changelog beside every package's documentation.
configure_file(${PROJECT_SOURCE_DIR}/dist/changelog.in ${PROJECT_BINARY_DIR}/dist/changelog @ONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/dist/changelog.gz
  COMMAND ${QUELMAR_GZIP} -9 -n -c ${PROJECT_BINARY_DIR}/dist/changelog > ${PROJECT_BINARY_DIR}/dist/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/dist/changelog
  VERBATIM)
add_custom_target(quelmar_man ALL DEPENDS ${quelmar_man_outputs} ${PROJECT_BINARY_DIR}/dist/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/dist/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The example settings and the README go with the documentation; the example run writes its
# newsrc files beside the settings, so users copy the folder before they run it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/dist/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The user service runs the agent from ~/.config/quelmar; systemd looks for user units under
# lib/systemd/user of the prefix (/usr for the package). The program's path is filled in at
# install time, so that `cmake --install --prefix` and the package name the installed program.
install(CODE "
  set(BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user/quelmar.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/dist/quelmar.service.in\" \"\${unit}\" @ONLY)
")

if(QUELMAR_GUI)
  install(FILES ${PROJECT_SOURCE_DIR}/dist/quelmar.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/dist/quelmar.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()

# Debian package: `cpack -G DEB` in the build folder. Its dependencies are the distribution's
# shared libraries the programs link, found by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quelmar)
set(CPACK_PACKAGE_VENDOR "Quelmar maintainers")
set(CPACK_PACKAGE_CONTACT "Quelmar maintainers <maintainers@users.noreply.c-seed-1148bef0.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "unattended Usenet search agent")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Quelmar connects to news servers over NNTP, walks the subscribed groups from
where the last run stopped, matches new articles against header and body
patterns and saves every match into mailboxes, folders and an article store,
keeping its newsrc files exact. It runs from cron or as a user service.")
set(CPACK_DEBIAN_PACKAGE_SECTION news)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
