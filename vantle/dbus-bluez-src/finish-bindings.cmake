# SPDX-License-Identifier: MIT
# Two corrections to the body that gdbus-codegen writes, applied right after
# it is generated (cmake -DFILE=<generated .c> -P finish-bindings.cmake):
#
#  - The interface properties are installed with G_PARAM_EXPLICIT_NOTIFY.
#    Without it GObject queues a change notification after every write,
#    so a skeleton notified even when the value it already held was written
#    again, and a proxy notified for a write the remote had not yet
#    announced.  The generated setters and the proxy's change handler
#    notify on a real change themselves.
#
#  - A proxy's converted string arrays own their strings.  The array is
#    dropped by the binding's "g-properties-changed" class handler, which
#    runs after GDBusProxy has already replaced (and released) the cached
#    value; arrays pointing into that value left a handler connected in the
#    ordinary way reading freed memory.
#
# Every pattern must match as often as the code it corrects occurs, so a
# different generator output stops the build instead of passing unchanged.
file(READ "${FILE}" code)

# Occurrences of a literal text.  Counted by searching, not as a CMake list:
# the code corrected ends in ';', which a list would split.
function(count_of text literal out)
  set(n 0)
  string(LENGTH "${literal}" step)
  string(FIND "${text}" "${literal}" at)
  while(at GREATER -1)
    math(EXPR n "${n} + 1")
    math(EXPR at "${at} + ${step}")
    string(SUBSTRING "${text}" ${at} -1 text)
    string(FIND "${text}" "${literal}" at)
  endwhile()
  set(${out} ${n} PARENT_SCOPE)
endfunction()

count_of("${code}" "g_object_interface_install_property (" installs)
count_of("${code}" "G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS" flags)
if(NOT installs EQUAL flags)
  message(FATAL_ERROR "${FILE}: ${installs} properties but ${flags} flag sets")
endif()
string(REPLACE "G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS"
               "G_PARAM_READWRITE | G_PARAM_EXPLICIT_NOTIFY | G_PARAM_STATIC_STRINGS" code "${code}")

count_of("${code}" "value = g_variant_get_strv (variant, NULL);" strvs)
count_of("${code}" "value = g_variant_get_objv (variant, NULL);" objvs)
math(EXPR arrays "${strvs} + ${objvs}")
count_of("${code}" "(gpointer) value, g_free);" entries)
if(NOT arrays EQUAL entries)
  message(FATAL_ERROR "${FILE}: ${arrays} array conversions but ${entries} cache entries")
endif()
string(REPLACE "value = g_variant_get_strv (variant, NULL);"
               "value = (const gchar *const *) g_variant_dup_strv (variant, NULL);" code "${code}")
string(REPLACE "value = g_variant_get_objv (variant, NULL);"
               "value = (const gchar *const *) g_variant_dup_objv (variant, NULL);" code "${code}")
string(REPLACE "(gpointer) value, g_free);" "(gpointer) value, (GDestroyNotify) g_strfreev);"
               code "${code}")

file(WRITE "${FILE}" "${code}")
