# Fails when groff finds anything to warn of in the man page.
#   GROFF  the program   PAGE  the page
execute_process(COMMAND ${GROFF} -man -ww -z ${PAGE} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
  message(FATAL_ERROR "groff on ${PAGE}:\n${err}")
endif()
