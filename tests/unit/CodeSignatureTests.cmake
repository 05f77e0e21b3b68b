# The tests sign with the build tree's own keys and run the signing tool.
target_compile_definitions(unit_CodeSignatureTests PRIVATE
  RUVO_TEST_SIGNING_KEY="${RUVO_TEST_SIGNING_KEY}" RUVO_OTHER_SIGNING_KEY="${RUVO_OTHER_SIGNING_KEY}"
  RUVO_CODESIGN_TOOL="$<TARGET_FILE:ruvo-codesign>")
add_dependencies(unit_CodeSignatureTests ruvo-codesign)
gtest_discover_tests(unit_CodeSignatureTests TEST_PREFIX "unit." PROPERTIES LABELS unit
                     DISCOVERY_TIMEOUT 30)
