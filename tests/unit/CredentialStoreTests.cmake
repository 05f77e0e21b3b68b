# The store is tested against a real Secret Service: the whole binary runs on
# a private session bus with its own unlocked keyring.
target_link_libraries(unit_CredentialStoreTests PRIVATE PkgConfig::SECRET)
add_test(NAME unit.CredentialStoreTests
         COMMAND dbus-run-session --config-file=${CMAKE_CURRENT_SOURCE_DIR}/support/private-session-bus.conf --
                 ${CMAKE_CURRENT_SOURCE_DIR}/support/with-secret-service.sh
                 $<TARGET_FILE:unit_CredentialStoreTests>)
set_tests_properties(unit.CredentialStoreTests PROPERTIES LABELS unit TIMEOUT 120)
