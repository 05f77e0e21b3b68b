# The tests sign with the build tree's own keys and run the signing tool.
include(${CMAKE_CURRENT_LIST_DIR}/signing-keys.cmake)
ruvo_test_signs_bundles(unit_CodeSignatureTests)
gtest_discover_tests(unit_CodeSignatureTests TEST_PREFIX "unit." PROPERTIES LABELS unit
                     DISCOVERY_TIMEOUT 30)
