# The stand-in raylib: a static library and its header. Unlike a real raylib it names the
# libraries it needs, since it is built on SDL2.
get_filename_component(raylib_prefix ${CMAKE_CURRENT_LIST_DIR}/../../.. ABSOLUTE)
set(raylib_INCLUDE_DIRS ${raylib_prefix}/include)
set(raylib_LIBRARIES ${raylib_prefix}/lib/libraylib.a)
if(NOT TARGET raylib)
  add_library(raylib STATIC IMPORTED)
  set_target_properties(raylib PROPERTIES
    IMPORTED_LOCATION ${raylib_LIBRARIES}
    INTERFACE_INCLUDE_DIRECTORIES ${raylib_INCLUDE_DIRS}
    INTERFACE_LINK_LIBRARIES "SDL2;SDL2_image")
endif()
set(raylib_FOUND TRUE)
