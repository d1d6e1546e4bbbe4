# SPDX-License-Identifier: GPL-3.0-or-later
# Files the service serves below /Nubix_V2/static/, built into the binary.
#
#   tarnview_embed_static_files(<target>)
#     once per target: builds every file added below into <target>.
#   tarnview_add_static_files(<target> FILES <file>... [GROUP <name>] [DEPENDS <build target>...])
#     adds files; relative names are in the current source folder, absolute ones may lie in
#     the build folder. A file that another target makes (an npm download, say) names that
#     target in DEPENDS so that it is there before the files are embedded.
#
# Each file is served as <stem>.<hash>.<ext>, the hash taken of its content, so its
# address changes whenever it does and it can be cached for good. The files of a GROUP keep
# their names in a folder of their own, <name>.<hash>/<file name>, the hash taken of all of
# them: for files that find each other by name (a script and the worker and WebAssembly
# module it loads). They are known as "<name>/<file name>".

set(TARNVIEW_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embedstatic.cmake)

function(tarnview_add_static_files target)
  cmake_parse_arguments(S "" "GROUP" "FILES;DEPENDS" ${ARGN})
  foreach(file ${S_FILES})
    get_filename_component(absolute ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(TARGET ${target} APPEND PROPERTY TARNVIEW_STATIC_PATHS ${absolute})
    if(S_GROUP)
      set_property(TARGET ${target} APPEND PROPERTY TARNVIEW_STATIC_FILES "${absolute}|${S_GROUP}")
    else()
      set_property(TARGET ${target} APPEND PROPERTY TARNVIEW_STATIC_FILES ${absolute})
    endif()
  endforeach()
  if(S_DEPENDS)
    add_dependencies(${target} ${S_DEPENDS})
  endif()
endfunction()

function(tarnview_embed_static_files target)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_static.list)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}_static.cpp)
  set(files "$<TARGET_PROPERTY:${target},TARNVIEW_STATIC_FILES>")
  set(paths "$<TARGET_PROPERTY:${target},TARNVIEW_STATIC_PATHS>")
  # Written when the build files are generated, after every CMakeLists.txt has added its files.
  file(GENERATE OUTPUT ${list_file} CONTENT "$<JOIN:${files},\n>\n")
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -DOUTPUT=${output} -P ${TARNVIEW_EMBED_SCRIPT}
    DEPENDS ${TARNVIEW_EMBED_SCRIPT} ${list_file} ${paths}
    COMMENT "Embedding the static files of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
