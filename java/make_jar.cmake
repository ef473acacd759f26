# Packs the classes of one folder into a jar, its entries dated by the release's
# time (cmake/source_date.cmake), so that the same classes give the same jar
# (the jar tool orders the entries by name itself).
#
#   cmake -DJAR=jar -DDATE_FILE=FILE -DCLASSES=DIR -DOUTPUT=X.jar -P java/make_jar.cmake
file(STRINGS "${DATE_FILE}" epoch LIMIT_COUNT 1)
# string(TIMESTAMP) gives the time SOURCE_DATE_EPOCH names where it is set.
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
string(TIMESTAMP date "%Y-%m-%dT%H:%M:%SZ" UTC)
# A zip entry's time lies between 1980 and 2099: an older release time
# dates the entries 1980-01-01.
if(date STRLESS "1980-01-01T00:00:02Z")
  set(date "1980-01-01T00:00:02Z")
endif()
file(REMOVE "${OUTPUT}")
execute_process(COMMAND "${JAR}" --create --date=${date} --file "${OUTPUT}" -C "${CLASSES}" .
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${JAR} could not make ${OUTPUT}")
endif()
