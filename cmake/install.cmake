# Install rules and the Debian package (CPack). `scripts/package.sh` builds the package.
include(GNUInstallDirs)

set(VANTEL_PACKAGE_NAME vantel-fichaje-pc)
set(VANTEL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${VANTEL_PACKAGE_NAME})

foreach(file ${VANTEL_APP_ID}.desktop ${VANTEL_APP_ID}.metainfo.xml)
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/data/${file})
    message(FATAL_ERROR "data/${file} is missing: the data files are named after the app id")
  endif()
endforeach()

# Debian's changelog, compressed as the policy wants it: changelog.gz for the version alone (a
# native package), changelog.Debian.gz with a revision. A revision that packaging/changelog does
# not name yet gets an entry of its own on top, dated when it is built (or SOURCE_DATE_EPOCH).
set(DEB_CHANGELOG_SOURCE ${CMAKE_SOURCE_DIR}/packaging/changelog)
if(VANTEL_REVISION)
  set(DEB_CHANGELOG ${CMAKE_BINARY_DIR}/data/changelog.Debian.gz)
  file(STRINGS ${DEB_CHANGELOG_SOURCE} changelog_top LIMIT_COUNT 1)
  string(FIND "${changelog_top}" "(${VANTEL_BUILD})" named)
  if(named EQUAL -1)
    string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
    file(READ ${DEB_CHANGELOG_SOURCE} changelog_text)
    set(DEB_CHANGELOG_SOURCE ${CMAKE_BINARY_DIR}/data/changelog)
    file(CONFIGURE OUTPUT ${DEB_CHANGELOG_SOURCE} @ONLY CONTENT [[
@VANTEL_PACKAGE_NAME@ (@VANTEL_BUILD@) unstable; urgency=medium

  * Package revision @VANTEL_REVISION@ of @PROJECT_VERSION@, built from the same source.

 -- Vantel <pantalla@vantel.es>  @changelog_date@

@changelog_text@]])
  endif()
else()
  set(DEB_CHANGELOG ${CMAKE_BINARY_DIR}/data/changelog.gz)
endif()
add_custom_command(
  OUTPUT ${DEB_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/data
  COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${DEB_CHANGELOG_SOURCE} ${DEB_CHANGELOG}
  DEPENDS ${DEB_CHANGELOG_SOURCE}
  COMMENT "Compressing the package changelog"
  VERBATIM)
add_custom_target(deb_changelog ALL DEPENDS ${DEB_CHANGELOG})

install(TARGETS vantel-fichaje-pc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${VANTEL_SCREEN_PROGRAM} RUNTIME DESTINATION ${VANTEL_SCREEN_INSTALL_DIR})
install(FILES ${CMAKE_BINARY_DIR}/${VANTEL_BUILD_STAMP} DESTINATION ${VANTEL_SCREEN_INSTALL_DIR})
install(FILES data/${VANTEL_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES data/${VANTEL_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY ${ICON_DIR} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${MAN_PAGE_ES} DESTINATION ${CMAKE_INSTALL_MANDIR}/es/man1)
install(FILES packaging/copyright ${DEB_CHANGELOG} DESTINATION ${VANTEL_DOC_DIR})

# ---------------------------------------------------------------- Debian package
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VANTEL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(VANTEL_REVISION)
  set(CPACK_DEBIAN_PACKAGE_RELEASE ${VANTEL_REVISION})
endif()
set(CPACK_PACKAGE_VENDOR "Vantel")
set(CPACK_PACKAGE_CONTACT "Vantel <pantalla@vantel.es>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://fichaje.vantel.es")
# Libraries linked at build time come from dpkg-shlibdeps; the tray library is opened at run time
# by file name, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libayatana-appindicator3-1")
# The package that adds the vendor's signed repository, so that the system's updates bring new
# versions (scripts/package.sh builds it); a shop that wants no updates removes it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "vantel-fichaje-pc-apt-source")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "shop screen of the Vantel clock-in service
The shop screen stays running on a shop's computer and lives in the system
tray. When an employee asks for a code in Vantel Pro, it brings its window in
front of every other window and shows her a six-digit PIN that changes every
30 seconds, until the clock-in service reports her clock-in.
.
It is paired once with a code from Vantel Pro, starts at login and runs once
per user session.")
include(CPack)
