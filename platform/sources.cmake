# The platform layer's sources: one list for its own two builds and for the stand-in raylib that
# tests/raylib builds from them.
set(TESSAN_PLATFORM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/platform_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdl_platform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kept_frames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drawing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/batch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/world_target.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tinted_copies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_hooks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/font.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_pacing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_scale_up.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gl_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/renderer_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/display_errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/presenter.cpp)
