# The render window's WebGPU library: a prebuilt Dawn that scripts/install-deps.sh fetches
# (pinned, SHA-256 checked) into third_party/dawn. It has no header (src/render declares the
# C API it uses) and no SONAME, so it is imported with IMPORTED_NO_SONAME: the window module
# then records its file name instead of the absolute build path, and finds it beside itself.
set(QUILL_DAWN_LIBRARY "${PROJECT_SOURCE_DIR}/third_party/dawn/libwebgpu_wrapper.so"
  CACHE FILEPATH "The WebGPU (Dawn) shared library used by the render window")
if(NOT EXISTS "${QUILL_DAWN_LIBRARY}")
  message(FATAL_ERROR "WebGPU library not found at ${QUILL_DAWN_LIBRARY}: run "
    "scripts/install-deps.sh, or configure with -DQUILL_RENDER=OFF to build without the window")
endif()

add_library(quill_dawn SHARED IMPORTED GLOBAL)
set_target_properties(quill_dawn PROPERTIES
  IMPORTED_LOCATION "${QUILL_DAWN_LIBRARY}"
  IMPORTED_NO_SONAME TRUE)
add_library(quill::dawn ALIAS quill_dawn)

# quill_window_module_beside(target): builds the render window module with the target and
# puts the WebGPU library next to both in the build tree; installed, both go to lib/quill (the
# module finds the library through its $ORIGIN RUNPATH). Works for a target defined later in the configure run (call
# it deferred).
function(quill_window_module_beside target)
  get_filename_component(name "${QUILL_DAWN_LIBRARY}" NAME)
  add_custom_target(${target}_dawn_copy
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${QUILL_DAWN_LIBRARY}" "$<TARGET_FILE_DIR:${target}>/${name}"
    COMMENT "Copying ${name} beside ${target}"
    VERBATIM)
  add_dependencies(quill_render_window_module ${target}_dawn_copy)
  add_dependencies(${target} quill_render_window_module)
  install(TARGETS quill_render_window_module LIBRARY DESTINATION lib/quill)
  install(FILES "${QUILL_DAWN_LIBRARY}" DESTINATION lib/quill)
endfunction()
