# The delegate lives in the application, which is no library: its
# window-free sources are built into the test itself.
target_sources(unit_AppDelegateTests PRIVATE ${PROJECT_SOURCE_DIR}/app/AppDelegate.cpp
                                             ${PROJECT_SOURCE_DIR}/app/BackgroundQueue.cpp
                                             ${PROJECT_SOURCE_DIR}/app/MainMenu.cpp
                                             ${PROJECT_SOURCE_DIR}/app/UninstallAlerts.cpp
                                             ${PROJECT_SOURCE_DIR}/app/UninstallCommand.cpp)
target_include_directories(unit_AppDelegateTests PRIVATE ${PROJECT_SOURCE_DIR}/app)
target_link_libraries(unit_AppDelegateTests PRIVATE PkgConfig::GIO)
gtest_discover_tests(unit_AppDelegateTests TEST_PREFIX "unit." PROPERTIES LABELS unit
                     DISCOVERY_TIMEOUT 30)
