# The web-engine settings are read from a real web view, which needs a
# display: the whole binary runs with a private virtual one.
target_link_libraries(unit_WebEngineTests PRIVATE ruvo_web_window)
add_test(NAME unit.WebEngineTests
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-display.sh $<TARGET_FILE:unit_WebEngineTests>)
set_tests_properties(unit.WebEngineTests PROPERTIES LABELS unit TIMEOUT 120)
