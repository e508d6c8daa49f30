# find_package(devemu CONFIG): the installed emulator and its CMake functions.
#   DEVEMU_EXECUTABLE   the devemu binary
#   DEVEMU_IMAGES_DIR   the shipped device images (default, navapp, update)
#   devemu_add_test(), devemu_add_fault_table()   (devemu-testing.cmake)
get_filename_component(_devemu_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(DEVEMU_EXECUTABLE "${_devemu_prefix}/bin/devemu")
set(DEVEMU_IMAGES_DIR "${_devemu_prefix}/share/devemu/images")
if(NOT EXISTS "${DEVEMU_EXECUTABLE}")
  set(devemu_FOUND FALSE)
  set(devemu_NOT_FOUND_MESSAGE "no devemu at ${DEVEMU_EXECUTABLE}")
  return()
endif()
include("${CMAKE_CURRENT_LIST_DIR}/devemu-testing.cmake")
