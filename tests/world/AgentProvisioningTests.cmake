# The passes attach images with the real disk-image tool and install the
# fixture agent that the build signed with the test key.
target_compile_definitions(world_AgentProvisioningTests
  PRIVATE RUVO_DISKIMAGE_TOOL="$<TARGET_FILE:ruvo-diskimage>")
target_link_libraries(world_AgentProvisioningTests PRIVATE PkgConfig::GIO)
add_dependencies(world_AgentProvisioningTests ruvo-diskimage ruvo-fixtures)

# A pass in a process of its own, which the tests kill at chosen points.
add_executable(ruvo-pass-runner ${CMAKE_CURRENT_LIST_DIR}/support/PassRunner.cpp)
target_link_libraries(ruvo-pass-runner PRIVATE ruvo_update ruvo_agent ruvo_config ruvo_image
                                               ruvo_platform ruvo_warnings)
target_compile_definitions(ruvo-pass-runner
  PRIVATE RUVO_DISKIMAGE_TOOL="$<TARGET_FILE:ruvo-diskimage>")
target_compile_definitions(world_AgentProvisioningTests
  PRIVATE RUVO_PASS_RUNNER="$<TARGET_FILE:ruvo-pass-runner>")
add_dependencies(world_AgentProvisioningTests ruvo-pass-runner)
