# SPDX-License-Identifier: MIT
# Debian packages with `cpack -G DEB` (./run package): one package per
# install component.
#   libvantle1    component "lib":   the shared library
#   libvantle-dev component "dev":   headers and binding headers, the link,
#                                    the pkg-config file, the CMake package,
#                                    the example hosts
#   vantle-tools  component "tools": vantle, vantle-sim, their manual pages
#                                    and the bash completion
# Dependencies on other packages come from dpkg-shlibdeps; libvantle1 ships
# a symbols file made from the ABI test's name lists (tests/abi/*.symbols),
# so the exported interface is written down once.

set(_deb_version ${PROJECT_VERSION})
set(_maintainer "vantle developers <vantle@vantle.example>")
set(_debian ${PROJECT_BINARY_DIR}/debian)
file(MAKE_DIRECTORY ${_debian})

# ---- the symbols file -------------------------------------------------------
file(GLOB _abi_lists CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/abi/*.symbols)
list(SORT _abi_lists)
set(_symbols "libvantle.so.${PROJECT_VERSION_MAJOR} libvantle1 #MINVER#\n")
set(_names)
foreach(_list IN LISTS _abi_lists)
  file(STRINGS ${_list} _lines)
  foreach(_line IN LISTS _lines)
    string(STRIP "${_line}" _line)
    if(_line STREQUAL "" OR _line MATCHES "^#")
      continue()
    endif()
    list(APPEND _names ${_line})
  endforeach()
endforeach()
list(SORT _names)
list(REMOVE_DUPLICATES _names)
foreach(_name IN LISTS _names)
  string(APPEND _symbols " ${_name}@Base ${_deb_version}\n")
endforeach()
file(WRITE ${_debian}/symbols "${_symbols}")
# dpkg's trigger that runs ldconfig once the library is unpacked; the
# maintainer scripts CPack would add for it are taken out after packaging
# (DebTriggerOnly.cmake).
file(WRITE ${_debian}/triggers "activate-noawait ldconfig\n")
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebTriggerOnly.cmake)

# ---- documentation every package carries -------------------------------------
find_program(VANTLE_GZIP gzip REQUIRED)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${_debian}/changelog @ONLY)
execute_process(COMMAND ${VANTLE_GZIP} -9nf -k ${_debian}/changelog COMMAND_ERROR_IS_FATAL ANY)
foreach(_pair "lib;libvantle1" "dev;libvantle-dev" "tools;vantle-tools")
  list(GET _pair 0 _component)
  list(GET _pair 1 _package)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${_debian}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_package} COMPONENT ${_component})
endforeach()

# ---- CPack ----------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantle)
set(CPACK_PACKAGE_VERSION ${_deb_version})
# Each package's own description below starts with its synopsis line; no
# common summary is put in front of it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_CONTACT "${_maintainer}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${_maintainer}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vantle.example/")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libvantle1)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA "${_debian}/symbols;${_debian}/triggers")
string(CONCAT CPACK_DEBIAN_LIB_DESCRIPTION
  "Bluetooth LE discovery and connection through BlueZ - shared library\n"
  "libvantle finds Bluetooth Low Energy devices and connects to them through\n"
  "the BlueZ daemon, which it reaches over the D-Bus system bus with GDBus.\n"
  "This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvantle-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libvantle1 (= ${_deb_version}), libglib2.0-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
  "Bluetooth LE discovery and connection through BlueZ - development files\n"
  "libvantle finds Bluetooth Low Energy devices and connects to them through\n"
  "the BlueZ daemon, which it reaches over the D-Bus system bus with GDBus.\n"
  "This package holds the headers, the generated D-Bus binding headers, the\n"
  "pkg-config file and the CMake package for building host programs, and\n"
  "two example hosts with a CMakeLists.txt and a Makefile that build them.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME vantle-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libvantle1 (= ${_deb_version})")
# bluez: the daemon vantle talks to; dbus-daemon: vantle-sim's private bus.
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "bluez, dbus-daemon")
string(CONCAT CPACK_DEBIAN_TOOLS_DESCRIPTION
  "Bluetooth LE discovery and connection through BlueZ - tools\n"
  "vantle scans for Bluetooth Low Energy devices, lists the known ones,\n"
  "connects and shows a device's services and attributes through libvantle.\n"
  "vantle-sim serves a simulated BlueZ with the devices of a scenario file\n"
  "on a D-Bus bus, so both run without Bluetooth hardware.")
# libvantle.so.1 of the same build: found there, its dependency is the one
# above.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/vantle)

include(CPack)
