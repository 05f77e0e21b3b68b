# The fixtures are what these tests look at; they skip where the build made
# none.
if(TARGET ruvo-fixtures)
  add_dependencies(unit_FixturesTests ruvo-fixtures)
endif()
gtest_discover_tests(unit_FixturesTests TEST_PREFIX "unit." PROPERTIES LABELS unit
                     DISCOVERY_TIMEOUT 30)
