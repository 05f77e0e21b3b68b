# Tests that sign bundles themselves get the build tree's two key files (the
# test key, whose public half the platform layer carries, and another) and
# the signing tool that uses them.
function(ruvo_test_signs_bundles target)
  target_compile_definitions(${target} PRIVATE
    RUVO_TEST_SIGNING_KEY="${RUVO_TEST_SIGNING_KEY}" RUVO_OTHER_SIGNING_KEY="${RUVO_OTHER_SIGNING_KEY}"
    RUVO_CODESIGN_TOOL="$<TARGET_FILE:ruvo-codesign>")
  add_dependencies(${target} ruvo-codesign)
endfunction()
