# The passes attach images with the real disk-image tool and install the
# fixture agent that the build signed with the test key.
target_compile_definitions(world_AgentProvisioningTests
  PRIVATE RUVO_DISKIMAGE_TOOL="$<TARGET_FILE:ruvo-diskimage>")
target_link_libraries(world_AgentProvisioningTests PRIVATE PkgConfig::GIO)
add_dependencies(world_AgentProvisioningTests ruvo-diskimage ruvo-fixtures)
