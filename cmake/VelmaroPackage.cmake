# The Debian package: CPack's DEB generator packages what cmake --install
# installs (under /usr, the generator's prefix), with the copyright file and
# change log Debian asks for. `cmake --build build --target package` writes
# build/velmaro_<version>_<arch>.deb.

# /usr/share/doc/velmaro/copyright: the licence in Debian's machine-readable
# form (the MIT licence is "Expat" there).
file(READ ${CMAKE_SOURCE_DIR}/LICENSE licence)
string(REGEX REPLACE "^.*Copyright \\(c\\) ([^\n]*)\n\n" "" licence_body "${licence}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" _ "${licence}")
set(licence_holder ${CMAKE_MATCH_1})
string(STRIP "${licence_body}" licence_body)
string(REPLACE "\n\n" "\n.\n" licence_body "${licence_body}")
string(REPLACE "\n" "\n " licence_body "${licence_body}")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Velmaro
Upstream-Contact: ${VELMARO_MAINTAINER}
Source: ${VELMARO_WEBSITE}

Files: *
Copyright: ${licence_holder}
License: Expat
 ${licence_body}
")
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
velmaro_install_gzipped(${CMAKE_BINARY_DIR}/packaging/changelog ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmaro)
set(CPACK_PACKAGE_VENDOR "${VELMARO_AUTHOR}")
set(CPACK_PACKAGE_CONTACT "${VELMARO_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${VELMARO_WEBSITE}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "batch image resizer and converter")
set(CPACK_PACKAGE_DESCRIPTION
"Velmaro reduces and enlarges images in batches and converts them between
formats. It reads BMP, JPEG, GIF, TGA, TIFF, PCX, PNG, PSD/PDD, PSP and WMF
files and writes BMP, JPEG, GIF, TGA, TIFF and PNG, with seven resampling
filters, six size rules, six naming rules and an optional logo stamped into
a corner of every picture.

The window program velmaro has a Russian interface; velmaro-batch is its
command-line twin for scripts and large batches.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELMARO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from the binaries (dpkg-shlibdeps); these are what the
# program loads or reads by name, which the binaries do not show: the
# toolkit's display plug-ins (libqt6gui6 only recommends them), its Russian
# texts, and the font the window layout is measured in.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-translations-l10n, fonts-liberation2")
# xdg-open hands the help page and the About box's links to the desktop.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# `--target package_source`: the source tree without build folders or git.
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME velmaro-${PROJECT_VERSION})
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/\\\\.git$" "/build[^/]*/" "/\\\\.cache/" "\\\\.swp$")

include(CPack)
