# The script runs from the source tree, as the bundle ships it. The passes that
# end a stubborn running copy wait out the script's grace period.
set_tests_properties(world.UninstallScriptTests PROPERTIES TIMEOUT 300)
# Images the application left attached are attached with the real tool.
add_dependencies(world_UninstallScriptTests ruvo-diskimage)
target_compile_definitions(world_UninstallScriptTests PRIVATE
  RUVO_DISKIMAGE_TOOL="$<TARGET_FILE:ruvo-diskimage>")
