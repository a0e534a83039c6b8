# Run by cmake/windows-binary-check.cmake: NM, LIST (one binary a line),
# STAMP (touched when every binary passes).
file(STRINGS ${LIST} binaries)
set(faults "")
foreach(binary IN LISTS binaries)
  execute_process(COMMAND ${NM} ${binary} OUTPUT_VARIABLE symbols ERROR_VARIABLE error RESULT_VARIABLE result)
  # A stripped binary would pass unseen: no symbols is a fault too.
  if(NOT result EQUAL 0 OR symbols STREQUAL "")
    string(APPEND faults "\n  ${binary}: its symbols cannot be read (${error}); the check needs an unstripped build")
    continue()
  endif()
  string(FIND "${symbols}" "__cxa_thread_atexit" at)
  if(NOT at EQUAL -1)
    string(APPEND faults "\n  ${binary}: a thread_local object with a destructor (it links in __cxa_thread_atexit);"
      " the runtime frees its storage at the thread's end before the destructor runs: make it trivially destructible")
  endif()
  string(FIND "${symbols}" "__waiter_pool_base6_S_for" at)
  if(NOT at EQUAL -1)
    string(APPEND faults "\n  ${binary}: std::latch, std::barrier, a semaphore, atomic wait/notify or std::stop_callback"
      " (it links in libstdc++'s waiter pool), which can lose a wake-up here: use a mutex and a condition variable")
  endif()
endforeach()
if(faults)
  message(FATAL_ERROR "Windows binaries with what this toolchain's runtime gets wrong:${faults}")
endif()
file(TOUCH ${STAMP})
