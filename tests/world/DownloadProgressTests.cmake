# The pass attaches the image with the real disk-image tool.
target_compile_definitions(world_DownloadProgressTests
  PRIVATE RUVO_DISKIMAGE_TOOL="$<TARGET_FILE:ruvo-diskimage>")
add_dependencies(world_DownloadProgressTests ruvo-diskimage ruvo-fixtures)
# Without compositing the page paints on the virtual display too, so the
# screenshot shows the card over it.
set_property(TEST world.DownloadProgressTests APPEND PROPERTY ENVIRONMENT
             "WEBKIT_DISABLE_COMPOSITING_MODE=1")
