# The packages under test are the build's own, made before the tests run.
add_dependencies(world_PackageTests ruvo-packages)
target_compile_definitions(world_PackageTests PRIVATE
  RUVO_DEB_PACKAGE="${RUVO_DEB_PACKAGE}" RUVO_USER_ARCHIVE="${RUVO_USER_ARCHIVE}")

# The package's checks that need no world: the Debian policy checker, and the
# desktop's own validators on the entry and the metadata as packaged.
set(packaged_tree "${PROJECT_BINARY_DIR}/packaging/staging/debian/ruvo-tessro-pellar")
add_test(NAME package.lintian
         COMMAND lintian --fail-on error --no-tag-display-limit "${RUVO_DEB_PACKAGE}")
add_test(NAME package.desktopEntry
         COMMAND desktop-file-validate
                 "${packaged_tree}/usr/share/applications/${RUVO_APP_ID}.desktop")
add_test(NAME package.metainfo
         COMMAND appstreamcli validate --no-net --pedantic
                 "${packaged_tree}/usr/share/metainfo/${RUVO_APP_ID}.metainfo.xml")
set_tests_properties(package.lintian package.desktopEntry package.metainfo
                     PROPERTIES LABELS package TIMEOUT 300)
