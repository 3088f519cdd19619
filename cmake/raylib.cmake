# The raylib that TESSAN_USE_RAYLIB builds the game against: any raylib 5.x, installed by raylib's
# own CMake (its package files under lib/cmake/raylib), or as raylib.h and libraylib anywhere on
# the search paths (raylib's Makefile, a distribution). Point CMAKE_PREFIX_PATH at its prefix.
#
# The version is read from raylib.h, not from the package: raylib 5.0's CMake installs package
# files that report 4.5.0, which find_package(raylib 5.0) would refuse.
#
# A static libraylib names none of the libraries it needs (its pkg-config file lists no private
# ones), so they are added here: libm, pthread, libdl and librt. raylib's GLFW loads X11 and
# OpenGL at run time; a raylib built to link them itself needs, for example,
# -DTESSAN_RAYLIB_EXTRA_LIBS="X11;GL".
#
# Defines the INTERFACE target tessan_platform and TESSAN_PLATFORM_INCLUDE_DIR (where raylib.h
# is), as platform/ does for the SDL2 layer.

set(TESSAN_RAYLIB_EXTRA_LIBS "" CACHE STRING "More libraries a static libraylib needs")

find_package(raylib CONFIG QUIET) # no version: the package's own may be wrong, see above
if(TARGET raylib)
  get_target_property(raylib_dirs raylib INTERFACE_INCLUDE_DIRECTORIES)
  list(APPEND raylib_dirs ${raylib_INCLUDE_DIRS})
  find_path(TESSAN_PLATFORM_INCLUDE_DIR raylib.h HINTS ${raylib_dirs} NO_CACHE)
else()
  find_path(TESSAN_PLATFORM_INCLUDE_DIR raylib.h NO_CACHE)
  find_library(TESSAN_RAYLIB_LIBRARY raylib)
  if(TESSAN_PLATFORM_INCLUDE_DIR AND TESSAN_RAYLIB_LIBRARY)
    add_library(raylib UNKNOWN IMPORTED)
    set_target_properties(raylib PROPERTIES
      IMPORTED_LOCATION ${TESSAN_RAYLIB_LIBRARY}
      INTERFACE_INCLUDE_DIRECTORIES ${TESSAN_PLATFORM_INCLUDE_DIR})
  endif()
endif()
if(NOT TARGET raylib OR NOT TESSAN_PLATFORM_INCLUDE_DIR)
  message(FATAL_ERROR "TESSAN_USE_RAYLIB: no raylib found (raylib.h and libraylib, or raylib's "
                      "package files); set CMAKE_PREFIX_PATH to the prefix it was installed to")
endif()

# ---- The version, from raylib.h ----
cmake_path(SET raylib_header NORMALIZE ${TESSAN_PLATFORM_INCLUDE_DIR}/raylib.h)
file(STRINGS ${raylib_header} version_lines
     REGEX "^#define[ \t]+RAYLIB_VERSION_(MAJOR|MINOR)[ \t]+[0-9]+")
set(raylib_MAJOR "")
set(raylib_MINOR "")
foreach(line IN LISTS version_lines)
  if(line MATCHES "RAYLIB_VERSION_(MAJOR|MINOR)[ \t]+([0-9]+)")
    set(raylib_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  endif()
endforeach()
if(raylib_MAJOR STREQUAL "" OR raylib_MINOR STREQUAL "")
  message(FATAL_ERROR "TESSAN_USE_RAYLIB: ${raylib_header} gives no RAYLIB_VERSION_MAJOR and "
                      "RAYLIB_VERSION_MINOR; the game needs raylib 5.x")
endif()
if(NOT raylib_MAJOR EQUAL 5)
  message(FATAL_ERROR "TESSAN_USE_RAYLIB: ${raylib_header} is raylib "
                      "${raylib_MAJOR}.${raylib_MINOR}; the game needs raylib 5.x")
endif()

# ---- What a static libraylib needs ----
get_target_property(raylib_type raylib TYPE)
get_target_property(raylib_configs raylib IMPORTED_CONFIGURATIONS)
set(raylib_files "")
foreach(property IMPORTED_LOCATION IMPORTED_LOCATION_NOCONFIG IMPORTED_LOCATION_RELEASE)
  get_target_property(file raylib ${property})
  if(file)
    list(APPEND raylib_files ${file})
  endif()
endforeach()
foreach(config IN LISTS raylib_configs)
  string(TOUPPER ${config} config)
  get_target_property(file raylib IMPORTED_LOCATION_${config})
  if(file)
    list(APPEND raylib_files ${file})
  endif()
endforeach()
set(raylib_file "")
if(raylib_files)
  list(GET raylib_files 0 raylib_file)
endif()
set(raylib_static OFF)
if(raylib_type STREQUAL "STATIC_LIBRARY" OR raylib_file MATCHES "\\${CMAKE_STATIC_LIBRARY_SUFFIX}$")
  set(raylib_static ON)
endif()

add_library(tessan_platform INTERFACE)
target_link_libraries(tessan_platform INTERFACE raylib)
if(raylib_static)
  find_package(Threads REQUIRED)
  target_link_libraries(tessan_platform INTERFACE m Threads::Threads ${CMAKE_DL_LIBS} rt
                        ${TESSAN_RAYLIB_EXTRA_LIBS})
endif()
message(STATUS "raylib ${raylib_MAJOR}.${raylib_MINOR} (${raylib_header}): ${raylib_file}")
