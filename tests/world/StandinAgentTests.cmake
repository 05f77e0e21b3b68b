# The agent under test is the fixture bundle's program, which the fixture
# images are made with.
if(TARGET ruvo-fixtures)
  add_dependencies(world_StandinAgentTests ruvo-fixtures)
endif()
