# The replacement tests sign their bundles with the build tree's test key,
# whose public half the platform layer carries.
include(${CMAKE_CURRENT_LIST_DIR}/signing-keys.cmake)
ruvo_test_signs_bundles(unit_PellarUpdateTests)
gtest_discover_tests(unit_PellarUpdateTests TEST_PREFIX "unit." PROPERTIES LABELS unit
                     DISCOVERY_TIMEOUT 30)
