# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package: `cpack -G DEB` in the build folder writes
# tarnview_<version>_<arch>.deb from the install rules. Its library
# dependencies are worked out by dpkg-shlibdeps; what the program needs at run
# time without linking it is listed by hand.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnview)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})

# Who answers for the package: the packager says so with
# -DTARNVIEW_PACKAGE_MAINTAINER="Name <address>"; without it, the author of the
# source tree's last commit.
set(default_maintainer "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 "--format=%an <%ae>"
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE default_maintainer
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT default_maintainer MATCHES "^.+ <[^@ ]+@[^@ ]+\\.[^@ ]+>$")
  set(default_maintainer "Tarnview developers <tarnview-packaging@users.noreply.github.com>")
endif()
set(TARNVIEW_PACKAGE_MAINTAINER "${default_maintainer}" CACHE STRING "Maintainer field of the Debian package")
if(TARNVIEW_PACKAGE_MAINTAINER MATCHES "@localhost>$")  # the old default, no address at all
  set(TARNVIEW_PACKAGE_MAINTAINER "${default_maintainer}" CACHE STRING "Maintainer field of the Debian package" FORCE)
endif()
set(CPACK_PACKAGE_CONTACT ${TARNVIEW_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stream video from links, magnet links and torrents")
# No line of it may start with "." (a control statement of the field's format).
set(CPACK_PACKAGE_DESCRIPTION
  "Tarnview turns a download link, a magnet link, a BitTorrent info-hash or a
torrent file into the address of a video service's player page and shows that
page in its own window, where the video streams. It keeps a playback history,
opens torrent files from the file manager and comes with a local service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
# A packaging of an upstream version: its changelog is changelog.Debian.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libtnwin.so and libseedhash.so come with the package itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${TARNVIEW_BIN_DIR})
# A font for the Chinese texts, the desktop's tools, and the converter the
# service runs for what the player cannot decode.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-wqy-microhei | fonts-noto-cjk, xdg-utils, ffmpeg")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "desktop-file-utils, qt6-translations-l10n")
# The two libraries are private (found through the programs' run path, in a
# folder of their own), so the dynamic linker's cache has nothing to learn:
# maintainer scripts of our own keep CPack from adding ldconfig calls.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/debian/postinst ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# What /usr/share/doc and the manual pages hold, made at build time: the
# copyright file from the lock files of what the build fetches from npm, the
# changelog, and a page for each command from its own --help.
set(deb_docs ${CMAKE_BINARY_DIR}/debian-docs)
set(player_modules ${CMAKE_BINARY_DIR}/service/media/player-library)
set(shipped_locks ${PROJECT_SOURCE_DIR}/service/media/web/package-lock.json)
add_custom_command(OUTPUT ${deb_docs}/copyright
  COMMAND ${CMAKE_COMMAND} "-DLOCKS=${shipped_locks}" -DMODULES=${player_modules}
          -DSOURCE_URL=https://github.com/tarnview/tarnview -DOUTPUT=${deb_docs}/copyright
          -P ${PROJECT_SOURCE_DIR}/cmake/debian/MakeCopyright.cmake
  DEPENDS ${shipped_locks} ${PROJECT_SOURCE_DIR}/cmake/debian/MakeCopyright.cmake tarnview_player_library
  VERBATIM)
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${deb_docs}/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${deb_docs}/changelog.Debian.gz
  COMMAND gzip -9 -n -f -k ${deb_docs}/changelog.Debian
  DEPENDS ${deb_docs}/changelog.Debian VERBATIM)
find_program(TARNVIEW_HELP2MAN help2man REQUIRED)
set(man_pages)
set(summary_tarnview "stream video from links, magnet links and torrents")
set(summary_tarnview-seed "make torrents of files and seed them")
set(summary_tarnview-infohash "print the BitTorrent info-hash of torrent files")
foreach(command tarnview tarnview-seed tarnview-infohash)
  # In a UTF-8 locale, or help2man turns the help's Chinese lines into question marks.
  add_custom_command(OUTPUT ${deb_docs}/${command}.1.gz
    COMMAND ${TARNVIEW_HELP2MAN} --locale=C.UTF-8 --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
            "--name=${summary_${command}}" --output=${deb_docs}/${command}.1 $<TARGET_FILE:${command}>
    COMMAND gzip -9 -n -f ${deb_docs}/${command}.1
    DEPENDS ${command} VERBATIM)
  list(APPEND man_pages ${deb_docs}/${command}.1.gz)
endforeach()
add_custom_target(tarnview_debian_docs ALL
  DEPENDS ${deb_docs}/copyright ${deb_docs}/changelog.Debian.gz ${man_pages})
install(FILES ${deb_docs}/copyright ${deb_docs}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarnview)
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/tarnview.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tarnview)

include(CPack)
