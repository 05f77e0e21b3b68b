# The bridge's replies are checked by running them in a real JavaScript
# engine, the one the web view uses.
pkg_check_modules(JSC REQUIRED IMPORTED_TARGET javascriptcoregtk-6.0)
target_link_libraries(unit_NativeMessageHandlerTests PRIVATE PkgConfig::JSC)
gtest_discover_tests(unit_NativeMessageHandlerTests TEST_PREFIX "unit." PROPERTIES LABELS unit
                     DISCOVERY_TIMEOUT 30)
