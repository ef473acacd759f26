# The Wine suite (ctest label wine): the Windows build's programs run under
# Wine, and our Linux stand-in compared with Wine on the same inputs. Included
# by tests/CMakeLists.txt; the Windows tools come from the windows and
# windows-x64 presets (tests/wine/CMakeLists.txt), found in
# ZEN_WINDOWS_BIN_DIR and ZEN_WINDOWS_X64_BIN_DIR. The starter, launcher and
# package tests run once per architecture (ZEN_WINE_ARCH). Each test program
# makes one Wine prefix and runs its cases in it; the Wine tests run one at a
# time (RESOURCE_LOCK wine). Without Wine or the Windows build they are
# reported as skipped.
get_filename_component(zen_wine_root ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
set(ZEN_WINDOWS_BIN_DIR ${zen_wine_root}/build/windows/bin CACHE PATH
    "The 32-bit Windows build's programs, which the Wine suite runs")
set(ZEN_WINDOWS_X64_BIN_DIR ${zen_wine_root}/build/windows-x64/bin CACHE PATH
    "The 64-bit Windows build's programs, which the Wine suite runs")

# The probe, built here over our stand-in (and by the windows preset for Wine).
add_executable(zenprobe ${CMAKE_CURRENT_LIST_DIR}/probe.cpp)
target_link_libraries(zenprobe PRIVATE zen_platform)

add_library(zen_winetest STATIC ${CMAKE_CURRENT_LIST_DIR}/wine_prefix.cpp)
zen_test_code(zen_winetest)
# (the launcher's own reading of a PE image's machine picks a program's loader)
target_link_libraries(zen_winetest PUBLIC zen_testsupport zen_launcher_core)
target_compile_definitions(zen_winetest PUBLIC ZEN_WINDOWS_BIN_DIR="${ZEN_WINDOWS_BIN_DIR}"
                           ZEN_WINDOWS_X64_BIN_DIR="${ZEN_WINDOWS_X64_BIN_DIR}")

# Where the 32-bit cases' results from a guest are (tests/vm32/cases), each
# case's time limit there, and the tests of a program that need 32-bit
# programs where not all do (the rest run directly everywhere).
set(zen_x86_results ${CMAKE_BINARY_DIR}/vm32-cases)
set(zen_x86_case_seconds 900)
set(zen_x86_guest_package "WinePackage.TheShortcutStartsTheInstalledLauncherWithTheAgentsIdentity")
set(zen_x86_cases)

# The starter, the launcher and the packages on both architectures; the
# comparison with our stand-in (64-bit, as the stand-in is) and the splash on
# a virtual screen (the x64 package, as workstations run it) once.
foreach(name starter launcher package check differential splash)
  add_executable(test_wine_${name} ${CMAKE_CURRENT_LIST_DIR}/test_wine_${name}.cpp)
  zen_test_program(test_wine_${name})
  target_link_libraries(test_wine_${name} PRIVATE zen_winetest GTest::gtest_main)
  add_dependencies(test_wine_${name} zenprobe)
  if(name STREQUAL "differential" OR name STREQUAL "splash")
    set(archs x64)
  else()
    set(archs x86 x64)
  endif()
  foreach(arch IN LISTS archs)
    if(arch STREQUAL "x86")
      # Run directly where 32-bit programs run, else reported from the guest
      # that wine_x86_guest (below) ran them in.
      add_test(NAME wine_${name}_${arch}
               COMMAND ${zen_wine_root}/tests/vm32/cases report ${zen_x86_results}
                       wine_${name}_${arch} $<TARGET_FILE:test_wine_${name}> ${zen_x86_guest_${name}})
      set_tests_properties(wine_${name}_${arch} PROPERTIES FIXTURES_REQUIRED wine_x86_guest)
      list(APPEND zen_x86_cases
           "wine_${name}_${arch}=$<TARGET_FILE:test_wine_${name}>=${zen_x86_guest_${name}}")
    else()
      add_test(NAME wine_${name}_${arch} COMMAND test_wine_${name})
    endif()
    set_tests_properties(wine_${name}_${arch} PROPERTIES LABELS wine RESOURCE_LOCK wine
                         TIMEOUT 600 ENVIRONMENT ZEN_WINE_ARCH=${arch}
                         SKIP_REGULAR_EXPRESSION "wine suite not run:")
  endforeach()
endforeach()

# The 32-bit cases where this machine's kernel runs no 32-bit programs (or
# ZEN_WINE32_VM=1): one virtual machine runs them all (tests/vm32/cases);
# where 32-bit programs run it does nothing. scripts/test starts that machine
# as soon as the builds are there, and this entry waits for its cases; run on
# its own, this entry starts it, first (its cost), beside the other tests,
# whose machine it does not share. The list of the cases is written for both.
list(JOIN zen_x86_cases "\n" zen_x86_lines)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/vm32-cases.list CONTENT "${zen_x86_lines}\n")
add_test(NAME wine_x86_guest
         COMMAND ${zen_wine_root}/tests/vm32/cases setup ${zen_x86_results}
                 ${zen_x86_case_seconds} ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/vm32-cases.list)
list(LENGTH zen_x86_cases zen_x86_count)
# (the guest's own limit, tests/vm32/cases, and a margin to report it)
math(EXPR zen_x86_guest_timeout "${zen_x86_case_seconds} * ${zen_x86_count} + 900 + 300")
set_tests_properties(wine_x86_guest PROPERTIES LABELS wine FIXTURES_SETUP wine_x86_guest
                     TIMEOUT ${zen_x86_guest_timeout} COST 10000)
# The packages' tests make them with scripts/package's own steps.
foreach(name package splash)
  target_compile_definitions(test_wine_${name} PRIVATE ZEN_BOOKING_JAR="${ZEN_BOOKING_JAR}")
  add_dependencies(test_wine_${name} zen_java_classes)
endforeach()

# lumenpost-sim.exe's DDE front end against Wine's DDEML client (64-bit: the
# 32-bit one serves the 32-bit starter's cases).
add_test(NAME wine_sim_dde COMMAND ${CMAKE_CURRENT_LIST_DIR}/test_sim_dde.sh ${ZEN_WINDOWS_X64_BIN_DIR})
set_tests_properties(wine_sim_dde PROPERTIES LABELS wine RESOURCE_LOCK wine TIMEOUT 300
                     SKIP_RETURN_CODE 77)
