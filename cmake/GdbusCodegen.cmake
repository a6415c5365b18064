# SPDX-License-Identifier: MIT
# Typed D-Bus bindings generated from an interface description at build
# time, for the library's BlueZ bindings and the simulator's own interfaces.
find_program(GDBUS_CODEGEN gdbus-codegen REQUIRED)

# vantle_gdbus_codegen(XML file OUTPUT base [FLAGS flag...] [FINISH script])
# Writes base.h and base.c from the description `file` with gdbus-codegen
# (FLAGS first, then autocleanup for objects).  FINISH names a CMake script
# run on the body right after it is written (cmake -DFILE=base.c -P script);
# a script that fails stops the build.
function(vantle_gdbus_codegen)
  cmake_parse_arguments(ARG "" "XML;OUTPUT;FINISH" "FLAGS" ${ARGN})
  if(NOT ARG_XML OR NOT ARG_OUTPUT OR ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vantle_gdbus_codegen(XML file OUTPUT base [FLAGS ...] [FINISH script])")
  endif()
  set(flags ${ARG_FLAGS} --c-generate-autocleanup objects)
  set(finish)
  set(depends ${ARG_XML})
  if(ARG_FINISH)
    set(finish COMMAND ${CMAKE_COMMAND} -DFILE=${ARG_OUTPUT}.c -P ${ARG_FINISH})
    list(APPEND depends ${ARG_FINISH})
  endif()
  get_filename_component(name ${ARG_XML} NAME)
  add_custom_command(
    OUTPUT ${ARG_OUTPUT}.h ${ARG_OUTPUT}.c
    COMMAND ${GDBUS_CODEGEN} ${flags} --header --output ${ARG_OUTPUT}.h ${ARG_XML}
    COMMAND ${GDBUS_CODEGEN} ${flags} --body --output ${ARG_OUTPUT}.c ${ARG_XML}
    ${finish}
    DEPENDS ${depends}
    COMMENT "Generating D-Bus bindings for ${name}"
    VERBATIM)
endfunction()
