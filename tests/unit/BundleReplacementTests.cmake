# Killing a replacement at every point takes the better part of a minute, so
# it runs under its own label: the fast set stays fast, and the full suite and
# CI still run it.
set(RUVO_SLOW_BUNDLE_REPLACEMENT_TEST BundleReplacementTest.aReplacementKilledAtAnyPointLeavesOneCompleteBundle)
gtest_discover_tests(unit_BundleReplacementTests TEST_PREFIX "unit."
                     TEST_FILTER "-${RUVO_SLOW_BUNDLE_REPLACEMENT_TEST}"
                     PROPERTIES LABELS unit DISCOVERY_TIMEOUT 30)
gtest_discover_tests(unit_BundleReplacementTests TEST_PREFIX "unit."
                     TEST_FILTER "${RUVO_SLOW_BUNDLE_REPLACEMENT_TEST}"
                     PROPERTIES LABELS slow DISCOVERY_TIMEOUT 30)
