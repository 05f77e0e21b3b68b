# The script runs from the source tree, as the bundle ships it. The passes that
# end a stubborn running copy wait out the script's grace period.
set_tests_properties(world.UninstallScriptTests PROPERTIES TIMEOUT 300)
