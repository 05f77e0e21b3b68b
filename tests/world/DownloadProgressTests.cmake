# The pass attaches the image with the real disk-image tool.
target_compile_definitions(world_DownloadProgressTests
  PRIVATE RUVO_DISKIMAGE_TOOL="$<TARGET_FILE:ruvo-diskimage>")
add_dependencies(world_DownloadProgressTests ruvo-diskimage ruvo-fixtures)
# Without compositing the page paints on the virtual display too, so the
# screenshot shows the card over it.
set_property(TEST world.DownloadProgressTests APPEND PROPERTY ENVIRONMENT
             "WEBKIT_DISABLE_COMPOSITING_MODE=1")
# Under the sanitizers: as for the web view's own tests (see
# ViewControllerTests.cmake), the engine's library runs this program's copy
# of inline standard-library code, and the display libraries' caches live
# until exit.
if(RUVO_SANITIZE)
  target_compile_options(world_DownloadProgressTests PRIVATE -fno-sanitize=vptr)
  set_property(TEST world.DownloadProgressTests APPEND PROPERTY ENVIRONMENT
               "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/ViewControllerTests.lsan")
endif()
