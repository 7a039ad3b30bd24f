# Compiles the C example of README.md's "Using it from C" as C and as C++,
# warnings as errors, so that the example stays true.
file(READ ${README} text)
string(FIND "${text}" "## Using it from C" at)
string(SUBSTRING "${text}" ${at} -1 text)
string(FIND "${text}" "```c\n" start)
string(SUBSTRING "${text}" ${start} -1 text)
string(LENGTH "```c\n" skip)
string(SUBSTRING "${text}" ${skip} -1 text)
string(FIND "${text}" "```" end)
string(SUBSTRING "${text}" 0 ${end} code)
file(WRITE ${OUT}/readme_example.c "${code}")
file(WRITE ${OUT}/readme_example.cc "${code}")
foreach(pair "${CC};readme_example.c" "${CXX};readme_example.cc")
  list(GET pair 0 compiler)
  list(GET pair 1 source)
  execute_process(
    COMMAND ${compiler} -Wall -Wextra -Werror -I${INCLUDE} -fsyntax-only ${OUT}/${source}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${source}: the README example does not compile:\n${err}")
  endif()
endforeach()
