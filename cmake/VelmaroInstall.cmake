# Helpers of the install rules: pages and logs installed gzipped, as Debian
# and man(1) expect them, and the release's dates in the two forms the
# desktop data and the package's change log use.

find_program(VELMARO_GZIP gzip REQUIRED)

# velmaro_install_gzipped(<file> <destination> [NAME <installed name>])
# Compresses <file> (a path in the source or build tree) at build time with
# no name or time stamp inside (the same bytes on every build) and installs
# it into <destination> as <installed name>.gz (default: <file>'s name).
function(velmaro_install_gzipped file destination)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "NAME" "")
  get_filename_component(source ${file} ABSOLUTE)
  if(arg_NAME)
    set(name ${arg_NAME})
  else()
    get_filename_component(name ${file} NAME)
  endif()
  string(MAKE_C_IDENTIFIER "${destination}/${name}" stem)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/gz/${stem}/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${CMAKE_CURRENT_BINARY_DIR}/gz/${stem}/${name}
    COMMAND ${VELMARO_GZIP} -9nf ${CMAKE_CURRENT_BINARY_DIR}/gz/${stem}/${name}
    DEPENDS ${source} VERBATIM)
  add_custom_target(gz_${stem} ALL DEPENDS ${out})
  install(FILES ${out} DESTINATION ${destination})
endfunction()

# velmaro_install_man_page(<page>): a page named <name>.<section> into
# man<section>/, gzipped.
function(velmaro_install_man_page page)
  get_filename_component(name ${page} NAME)
  string(REGEX MATCH "[^.]+$" section ${name})
  velmaro_install_gzipped(${page} ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

# The release date: VELMARO_RELEASE_DATE (2026-12-25) and
# VELMARO_RELEASE_DATE_RFC2822 (Fri, 25 Dec 2026 00:00:00 +0000).
set(_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${VELMARO_RELEASE_EPOCH})
string(TIMESTAMP VELMARO_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP VELMARO_RELEASE_DATE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(_epoch STREQUAL "")
  unset(ENV{SOURCE_DATE_EPOCH})
else()
  set(ENV{SOURCE_DATE_EPOCH} ${_epoch})
endif()
unset(_epoch)

# velmaro_compress_man_pages(): an install step, declared after every other
# install rule, that gzips (-9n) any manual page installed uncompressed, as
# Debian and man(1) expect them; pages installed gzipped are left alone.
function(velmaro_compress_man_pages)
  install(CODE "
    set(man \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}\")
    if(IS_ABSOLUTE \"${CMAKE_INSTALL_MANDIR}\")
      set(man \"\$ENV{DESTDIR}${CMAKE_INSTALL_MANDIR}\")
    endif()
    file(GLOB pages \"\${man}/man*/*.[1-9]\")
    foreach(page IN LISTS pages)
      message(STATUS \"Compressing: \${page}\")
      execute_process(COMMAND \"${VELMARO_GZIP}\" -9nf \"\${page}\" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"gzip \${page} failed\")
      endif()
    endforeach()
  ")
endfunction()
