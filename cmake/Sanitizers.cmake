# SPDX-License-Identifier: MIT
# Applies the sanitizer chosen with VANTLE_SANITIZE to every target that
# follows, our own and the generated bindings alike.
if(VANTLE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VANTLE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VANTLE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VANTLE_SANITIZE must be empty, 'address' or 'thread', not '${VANTLE_SANITIZE}'")
endif()
