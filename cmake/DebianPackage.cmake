# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package: `cpack -G DEB` in the build folder writes
# tarnview_<version>_<arch>.deb from the install rules. Its library
# dependencies are worked out by dpkg-shlibdeps; what the program needs at run
# time without linking it is listed by hand.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnview)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(TARNVIEW_PACKAGE_MAINTAINER "Tarnview developers <tarnview@localhost>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT ${TARNVIEW_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stream video from links, magnet links and torrents")
set(CPACK_PACKAGE_DESCRIPTION
  "Tarnview turns a download link, a magnet link, a BitTorrent info-hash or a
.torrent file into the address of a video service's player page and shows that
page in its own window, where the video streams. It keeps a playback history,
opens torrent files from the file manager and comes with a local service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libtnwin.so and libseedhash.so come with the package itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${TARNVIEW_BIN_DIR})
# A font for the Chinese texts, the desktop's tools, and the converter the
# service runs for what the player cannot decode.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-wqy-microhei | fonts-noto-cjk, xdg-utils, ffmpeg")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "desktop-file-utils, qt6-translations-l10n")

include(CPack)
