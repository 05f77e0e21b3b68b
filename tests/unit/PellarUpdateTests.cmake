# The replacement tests sign their bundles with the build tree's test key,
# whose public half the platform layer carries.
target_compile_definitions(unit_PellarUpdateTests PRIVATE
  RUVO_TEST_SIGNING_KEY="${RUVO_TEST_SIGNING_KEY}" RUVO_OTHER_SIGNING_KEY="${RUVO_OTHER_SIGNING_KEY}"
  RUVO_CODESIGN_TOOL="$<TARGET_FILE:ruvo-codesign>")
add_dependencies(unit_PellarUpdateTests ruvo-codesign)
gtest_discover_tests(unit_PellarUpdateTests TEST_PREFIX "unit." PROPERTIES LABELS unit
                     DISCOVERY_TIMEOUT 30)
