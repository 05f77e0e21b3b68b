# The tests run the real tools: ruvo-mkimage builds their images and the
# disk-image tool attaches them from the bundle, where the application runs it.
add_dependencies(world_DiskImageTests ruvo-diskimage ruvo-mkimage)
target_compile_definitions(world_DiskImageTests PRIVATE
  RUVO_DISKIMAGE_TOOL="$<TARGET_FILE:ruvo-diskimage>"
  RUVO_MKIMAGE_TOOL="$<TARGET_FILE:ruvo-mkimage>")
target_link_libraries(world_DiskImageTests PRIVATE PkgConfig::GIO)
