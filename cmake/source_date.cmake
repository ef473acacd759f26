# The time a release is dated by, in seconds since 1970 (UTC): the variable
# SOURCE_DATE_EPOCH where it is set, otherwise the time of the checkout's last
# commit (0 where there is none), so that two builds of one commit write the
# same times into what they make, whenever and wherever they are made
# (docs/release.md).
#
#   cmake -DSOURCE=CHECKOUT -DOUTPUT=FILE -P cmake/source_date.cmake
#
# FILE gets the number on one line, and is written only when it changes, so
# that what depends on it is made again only then.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git -C "${SOURCE}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0)
    # A copy without its history builds all the same, dated 1970 (a jar's
    # entries 1980, the earliest a zip knows); scripts/package asks for the
    # time instead.
    message(STATUS "${SOURCE} is no git checkout and SOURCE_DATE_EPOCH is not set: dated 1970")
    set(epoch 0)
  endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH: seconds since 1970, not '${epoch}'")
endif()
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL "${epoch}\n")
  file(WRITE "${OUTPUT}" "${epoch}\n")
endif()
