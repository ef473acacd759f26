# The packages as scripts/package makes them from the builds there are
# (ctest label package): signed with a throw-away certificate, verified,
# changed, and unsigned. Skipped (77) without the Windows builds or the tools.
add_test(NAME package_signing COMMAND ${CMAKE_CURRENT_LIST_DIR}/test_signing.sh)
set_tests_properties(package_signing PROPERTIES LABELS package TIMEOUT 600 SKIP_RETURN_CODE 77)

# The release evidence (docs/release.md): the packages of the builds at hand
# checked by scripts/verify-release, and made again, byte for byte, from a copy
# of the checkout whose Windows programs are built anew (a few minutes);
# changed bytes named. Skipped (77) without the builds or the tools.
# The longest test by far (two minutes): started first (its cost), so that the
# others run beside it rather than after it, which left it alone at the end.
add_test(NAME package_release COMMAND ${CMAKE_CURRENT_LIST_DIR}/test_release.sh)
set_tests_properties(package_release PROPERTIES LABELS package TIMEOUT 1200 SKIP_RETURN_CODE 77
                                                COST 1000)

# scripts/verify-release against hostile release folders made here (links,
# doubled and outside members, FIFOs, folders and links named like packages,
# files past its bounds, bills lacking fields, jar names that lead elsewhere,
# another commit): each refused in one line, in time, writing nothing. Needs
# no build (seconds).
add_test(NAME package_hostile_release COMMAND ${CMAKE_CURRENT_LIST_DIR}/test_hostile_release.py)
set_tests_properties(package_hostile_release PROPERTIES LABELS package TIMEOUT 900 SKIP_RETURN_CODE 77)
