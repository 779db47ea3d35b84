# Runs one test program of a sanitizer build and fails when the program, or any
# server it started, reported a fault. The servers' own output goes to files the
# wire tests delete, and a server is often ended by a kill, so the reports are
# written to a folder of their own and read back here.
#
# Usage: cmake -DREPORT_DIR=DIR [-DTSAN_SUPPRESSIONS=FILE] -P sanitized_test.cmake -- PROGRAM ARGS...

set(command)
set(seen_separator FALSE)
foreach(i RANGE 1 ${CMAKE_ARGC})
  if(i EQUAL CMAKE_ARGC)
    break()
  endif()
  if(seen_separator)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(seen_separator TRUE)
  endif()
endforeach()
if(NOT command OR NOT REPORT_DIR)
  message(FATAL_ERROR "usage: cmake -DREPORT_DIR=DIR -P sanitized_test.cmake -- PROGRAM ARGS...")
endif()

list(GET command 0 program)
get_filename_component(name "${program}" NAME)
# A folder of this run's own: the tests of one program run side by side.
string(RANDOM LENGTH 12 run)
set(dir "${REPORT_DIR}/${name}-${run}")
file(REMOVE_RECURSE "${dir}")
file(MAKE_DIRECTORY "${dir}")

set(suppress_tsan)
if(TSAN_SUPPRESSIONS AND EXISTS "${TSAN_SUPPRESSIONS}")
  set(suppress_tsan ":suppressions=${TSAN_SUPPRESSIONS}")
endif()
# Whatever the caller set comes first, so these settings win. The thread
# sanitizer would otherwise hold every exiting process for a second, longer
# than the program's own timings (a server that cannot listen ends before its
# half-second browser launch).
set(ENV{ASAN_OPTIONS} "$ENV{ASAN_OPTIONS}:log_path=${dir}/report:detect_stack_use_after_return=1:strict_string_checks=1")
set(ENV{UBSAN_OPTIONS} "$ENV{UBSAN_OPTIONS}:log_path=${dir}/report:print_stacktrace=1")
set(ENV{TSAN_OPTIONS} "$ENV{TSAN_OPTIONS}:log_path=${dir}/report:second_deadlock_stack=1:atexit_sleep_ms=0${suppress_tsan}")

execute_process(COMMAND ${command} RESULT_VARIABLE result)

file(GLOB reports "${dir}/report.*")
foreach(report IN LISTS reports)
  file(READ "${report}" text)
  message("---- ${report}\n${text}")
endforeach()
list(LENGTH reports count)
if(count EQUAL 0)
  file(REMOVE_RECURSE "${dir}")
else()
  message(FATAL_ERROR "${count} process(es) reported sanitizer faults (above)")
endif()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${name} failed: ${result}")
endif()
