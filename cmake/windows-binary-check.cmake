# Two things the Windows toolchain's runtime gets wrong, kept out of every
# program and library this build makes. Checked on the linked binaries, so
# that whatever is linked in counts, however the source spells it; the build
# fails if one is there.
# - A thread_local object with a destructor: at a thread's end the runtime
#   frees the thread's storage before it runs those destructors
#   (tests/core/thread_end_probe.cpp shows it). Such an object links in
#   __cxa_thread_atexit. Keep thread-local state trivially destructible.
# - std::latch, std::barrier, the semaphores, atomic wait and notify, and
#   std::stop_callback: without futexes, libstdc++'s waits can lose a
#   wake-up and sleep for ever. All of them link in its waiter pool
#   (std::__detail::__waiter_pool_base::_S_for). Use a mutex and a condition
#   variable with the predicate checked under the mutex.

function(_tessaro_binaries_in dir out)
  set(found "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
    # The probe holds the faulty kind of object on purpose, to show it.
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$" AND NOT excluded
       AND NOT target STREQUAL "tessaro_thread_end_probe")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    get_property(sub_excluded DIRECTORY ${subdir} PROPERTY EXCLUDE_FROM_ALL)
    if(NOT sub_excluded)
      _tessaro_binaries_in(${subdir} sub_found)
      list(APPEND found ${sub_found})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(tessaro_check_windows_binaries)
  _tessaro_binaries_in(${PROJECT_SOURCE_DIR} targets)
  set(files "")
  foreach(target IN LISTS targets)
    string(APPEND files "$<TARGET_FILE:${target}>\n")
  endforeach()
  set(list_file ${PROJECT_BINARY_DIR}/windows-binary-check.txt)
  set(stamp ${PROJECT_BINARY_DIR}/windows-binary-check.stamp)
  file(GENERATE OUTPUT ${list_file} CONTENT "${files}")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DLIST=${list_file} -DSTAMP=${stamp}
      -P ${PROJECT_SOURCE_DIR}/cmake/check-windows-binaries.cmake
    DEPENDS ${targets} ${list_file} ${PROJECT_SOURCE_DIR}/cmake/check-windows-binaries.cmake
    COMMENT "Checking the Windows binaries for thread-end destructors and atomic waits"
    VERBATIM)
  add_custom_target(tessaro_windows_binary_check ALL DEPENDS ${stamp})
endfunction()
