# The packages as scripts/package makes them from the builds there are
# (ctest label package): signed with a throw-away certificate, verified,
# changed, and unsigned. Skipped (77) without the Windows builds or the tools.
add_test(NAME package_signing COMMAND ${CMAKE_CURRENT_LIST_DIR}/test_signing.sh)
set_tests_properties(package_signing PROPERTIES LABELS package TIMEOUT 600 SKIP_RETURN_CODE 77)
