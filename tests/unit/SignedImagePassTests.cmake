# The tests sign the volumes they lay out with the build tree's test key,
# whose public half the platform layer carries.
include(${CMAKE_CURRENT_LIST_DIR}/signing-keys.cmake)
ruvo_test_signs_bundles(unit_SignedImagePassTests)
gtest_discover_tests(unit_SignedImagePassTests TEST_PREFIX "unit." PROPERTIES LABELS unit
                     DISCOVERY_TIMEOUT 30)
