# Fails when the program carries a path of the machine it was built on, in
# bytes or in UTF-16 (wide) text, as `strings` reads them.
foreach(encoding s l)
  execute_process(COMMAND ${STRINGS} -a -e${encoding} ${PROGRAM} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "strings failed on ${PROGRAM}")
  endif()
  foreach(path ${BUILD_PATHS})
    string(FIND "${text}" "${path}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${PROGRAM} holds the build path ${path}")
    endif()
  endforeach()
endforeach()
