# The translated cases read the catalogues the build compiles into the bundle.
add_dependencies(unit_LocalizationTests ruvo_translations)
gtest_discover_tests(unit_LocalizationTests TEST_PREFIX "unit." PROPERTIES LABELS unit
                     DISCOVERY_TIMEOUT 30)
