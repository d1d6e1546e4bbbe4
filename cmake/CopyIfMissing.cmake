# SPDX-License-Identifier: GPL-3.0-or-later
# cmake -DSOURCE=<file> -DTARGET=<file> -P CopyIfMissing.cmake
# Copies SOURCE to TARGET only when nothing is at TARGET yet: a file already
# there may hold the user's changes and is never replaced.
if(NOT EXISTS "${TARGET}" AND NOT IS_SYMLINK "${TARGET}")
  get_filename_component(folder "${TARGET}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${SOURCE}" "${TARGET}")
endif()
