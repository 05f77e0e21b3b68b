# The package installed for all users is the build's own, made before the
# tests run.
add_dependencies(world_UninstallCommandTests ruvo-packages)
target_compile_definitions(world_UninstallCommandTests PRIVATE RUVO_DEB_PACKAGE="${RUVO_DEB_PACKAGE}")
