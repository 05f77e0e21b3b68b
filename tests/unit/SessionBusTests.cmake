# The signal goes over a real session bus: the whole binary runs under a
# private one.
target_link_libraries(unit_SessionBusTests PRIVATE PkgConfig::GIO)
add_test(NAME unit.SessionBusTests
         COMMAND dbus-run-session --config-file=${CMAKE_CURRENT_SOURCE_DIR}/support/private-session-bus.conf
                 -- $<TARGET_FILE:unit_SessionBusTests>)
set_tests_properties(unit.SessionBusTests PROPERTIES LABELS unit TIMEOUT 60)
