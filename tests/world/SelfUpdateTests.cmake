# The passes attach the fixture images with the real disk-image tool and
# check them against the test key that signed them.
target_compile_definitions(world_SelfUpdateTests
  PRIVATE RUVO_DISKIMAGE_TOOL="$<TARGET_FILE:ruvo-diskimage>")
add_dependencies(world_SelfUpdateTests ruvo-diskimage ruvo-fixtures)
# The interrupted passes run in ruvo-pass-runner (AgentProvisioningTests.cmake).
target_compile_definitions(world_SelfUpdateTests
  PRIVATE RUVO_PASS_RUNNER="$<TARGET_FILE:ruvo-pass-runner>")
add_dependencies(world_SelfUpdateTests ruvo-pass-runner)
