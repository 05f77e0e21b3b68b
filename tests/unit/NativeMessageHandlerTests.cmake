# The bridge's replies are checked by running them in a real JavaScript
# engine, the one the web view uses.
pkg_check_modules(JSC REQUIRED IMPORTED_TARGET javascriptcoregtk-6.0)
target_link_libraries(unit_NativeMessageHandlerTests PRIVATE PkgConfig::JSC)
if(RUVO_SANITIZE)
  # The engine is built without type information and calls the standard
  # library's shared-pointer helpers, which resolve to this program's
  # instrumented copies; their dynamic-type check then misfires on the
  # engine's own objects. The test's own copies, linked first, skip it.
  target_compile_options(unit_NativeMessageHandlerTests PRIVATE -fno-sanitize=vptr)
endif()
gtest_discover_tests(unit_NativeMessageHandlerTests TEST_PREFIX "unit." PROPERTIES LABELS unit
                     DISCOVERY_TIMEOUT 30)
