# tessan_world_only(TARGET [extra compile options...]): a static library of the world code (chunk
# files, the loaded-chunk table) with the atlas calls stubbed out, for tests that need no window.
function(tessan_world_only target)
  cmake_path(SET root NORMALIZE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../..")
  add_library(${target} STATIC
    ${root}/game/world.cpp ${root}/game/tiles.cpp ${root}/game/math.cpp
    ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/no_atlas.cpp)
  target_include_directories(${target} PUBLIC ${root} ${root}/platform/include)
  target_compile_options(${target} PRIVATE ${TESSAN_WARNINGS} ${ARGN})
endfunction()
