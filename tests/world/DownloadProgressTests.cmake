# The pass attaches the image with the real disk-image tool.
target_compile_definitions(world_DownloadProgressTests
  PRIVATE RUVO_DISKIMAGE_TOOL="$<TARGET_FILE:ruvo-diskimage>")
add_dependencies(world_DownloadProgressTests ruvo-diskimage ruvo-fixtures)
