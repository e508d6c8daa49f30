# devemu_add_test: one devemu run as one CTest test.
#
#   devemu_add_test(NAME IMAGE dir
#                   [SCRIPT file] [FAULTS "spec" ...] [OPERATOR observe]
#                   [EXPECT_LOG "Calibration:OK" ...] [EXPECT_EXIT code]
#                   [MAX_DEVICE_TIME ms] [LABELS label ...] [ARGS devemu-arg ...])
#
# The run is `devemu boot --headless` on IMAGE; its JUnit file, report and screenshots
# go to a folder named for the test: <build>/devemu-tests/NAME/{junit.xml,report.json,
# screenshots/}. The test passes when devemu exits EXPECT_EXIT (default 0: the run ended
# as its script expected) and every EXPECT_LOG line stands in the station's result log as a
# whole line. Tests carry the label "devemu" and LABELS, so a matrix can be filtered
# (ctest -L) or split across machines (ctest -I start,end,stride) by CTest alone.
#
# DEVEMU_EXECUTABLE names devemu (the installed package sets it; in devemu's own tree it is
# the devemu target's file).

set(_devemu_testing_dir "${CMAKE_CURRENT_LIST_DIR}")

function(devemu_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 T "" "IMAGE;SCRIPT;OPERATOR;EXPECT_EXIT;MAX_DEVICE_TIME"
                        "FAULTS;EXPECT_LOG;LABELS;ARGS")
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "devemu_add_test(${name}): unknown arguments: ${T_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT T_IMAGE)
    message(FATAL_ERROR "devemu_add_test(${name}): IMAGE is required")
  endif()
  if(NOT DEFINED DEVEMU_EXECUTABLE)
    message(FATAL_ERROR "devemu_add_test(${name}): DEVEMU_EXECUTABLE is not set (find_package(devemu) sets it)")
  endif()
  if(NOT DEFINED T_EXPECT_EXIT)
    set(T_EXPECT_EXIT 0)
  endif()
  if(T_OPERATOR AND NOT T_OPERATOR STREQUAL "observe")
    message(FATAL_ERROR "devemu_add_test(${name}): OPERATOR takes observe, not '${T_OPERATOR}'")
  endif()
  get_filename_component(image "${T_IMAGE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  string(MAKE_C_IDENTIFIER "${name}" folder_key)
  set(out "${CMAKE_BINARY_DIR}/devemu-tests/${name}")

  set(args boot --headless --image "${image}")
  if(T_SCRIPT)
    get_filename_component(script "${T_SCRIPT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND args --script "${script}")
  endif()
  if(T_OPERATOR)
    list(APPEND args --operator "${T_OPERATOR}")
  endif()
  foreach(fault IN LISTS T_FAULTS)
    list(APPEND args --fault "${fault}")
  endforeach()
  if(T_MAX_DEVICE_TIME)
    list(APPEND args --max-device-time "${T_MAX_DEVICE_TIME}")
  endif()
  list(APPEND args ${T_ARGS})

  # The run's words go through a file: a fault spec or a log line may hold any character
  # a command line would split or quote.
  set(spec "${CMAKE_BINARY_DIR}/devemu-tests/.specs/${folder_key}.cmake")
  set(text "set(RUN_ARGS)\n")
  foreach(a IN LISTS args)
    string(APPEND text "list(APPEND RUN_ARGS [==[${a}]==])\n")
  endforeach()
  string(APPEND text "set(EXPECT_LOG)\n")
  foreach(line IN LISTS T_EXPECT_LOG)
    string(APPEND text "list(APPEND EXPECT_LOG [==[${line}]==])\n")
  endforeach()
  string(APPEND text "set(EXPECT_EXIT ${T_EXPECT_EXIT})\nset(OUT [==[${out}]==])\n")
  file(WRITE "${spec}" "${text}")

  add_test(NAME "${name}"
           COMMAND "${CMAKE_COMMAND}" "-DDEVEMU=${DEVEMU_EXECUTABLE}" "-DSPEC=${spec}"
                   -P "${_devemu_testing_dir}/devemu-run-test.cmake")
  set_tests_properties("${name}" PROPERTIES LABELS "devemu;${T_LABELS}" TIMEOUT 300)
endfunction()

# devemu_add_fault_table(FILE table IMAGE dir [PREFIX name] [LABELS label ...]): one test per
# row of a fault table. A row is `FAULTS | CAUGHT BY`: fault specs separated by `;` (or `-`
# for a healthy unit), then the station's tests that must FAIL (their result-line names,
# separated by spaces, or `-`); every other ticked test must be OK. `#` starts a comment.
# Each row runs under the observing operator.
function(devemu_add_fault_table)
  cmake_parse_arguments(PARSE_ARGV 0 F "" "FILE;IMAGE;PREFIX" "LABELS")
  if(NOT F_PREFIX)
    set(F_PREFIX faults)
  endif()
  get_filename_component(table "${F_FILE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${table}")
  file(STRINGS "${table}" rows)
  set(tests Calibration Brightness Display Key Voice GPS SD/MMC Battery)
  set(n 0)
  foreach(row IN LISTS rows)
    math(EXPR n "${n} + 1")
    string(REGEX REPLACE "#.*" "" row "${row}")
    string(STRIP "${row}" row)
    if(row STREQUAL "")
      continue()
    endif()
    if(NOT row MATCHES "^([^|]+)\\|([^|]+)$")
      message(FATAL_ERROR "${table}:${n}: expected `FAULTS | CAUGHT BY`")
    endif()
    string(STRIP "${CMAKE_MATCH_1}" faults)
    string(STRIP "${CMAKE_MATCH_2}" caught)
    if(faults STREQUAL "-")
      set(faults "")
      set(slug healthy)
    else()
      string(REGEX REPLACE "[ \t]*;[ \t]*" ";" faults "${faults}")
      string(REGEX REPLACE "[^A-Za-z0-9]+" "-" slug "${faults}")
      string(TOLOWER "${slug}" slug)
    endif()
    set(fails "")
    if(NOT caught STREQUAL "-")
      string(REGEX REPLACE "[ \t]+" ";" fails "${caught}")
      foreach(f IN LISTS fails)
        if(NOT f IN_LIST tests)
          message(FATAL_ERROR "${table}:${n}: '${f}' is not a test of the station (${tests})")
        endif()
      endforeach()
    endif()
    set(expect "")
    foreach(t IN LISTS tests)
      if(t IN_LIST fails)
        list(APPEND expect "${t}:FAIL")
      elseif(t STREQUAL "SD/MMC")
        list(APPEND expect "SD:OK")  # the card test's OK line is named apart from its FAIL line
      else()
        list(APPEND expect "${t}:OK")
      endif()
    endforeach()
    devemu_add_test("${F_PREFIX}.${slug}" IMAGE "${F_IMAGE}" OPERATOR observe FAULTS ${faults}
                    EXPECT_LOG ${expect} LABELS ${F_LABELS})
  endforeach()
endfunction()
