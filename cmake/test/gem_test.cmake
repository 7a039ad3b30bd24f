# Builds the gem from the source tree, installs it offline into a scratch
# GEM_HOME and uses it from a folder of its own, with no path into the build.
#   SOURCE_DIR  the source tree   WORK  a scratch folder
#   GEM, RUBY   the programs (GEM empty: the test is skipped)
cmake_minimum_required(VERSION 3.16)
if(NOT GEM)
  message("SKIPPED: no gem program")
  return()
endif()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out
                  WORKING_DIRECTORY ${WORK})
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
endfunction()

file(STRINGS ${SOURCE_DIR}/VERSION version LIMIT_COUNT 1)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/home ${WORK}/run)
set(gem_file ${WORK}/vorb-${version}.gem)
set(env ${CMAKE_COMMAND} -E env --unset=RUBYLIB --unset=RUBYOPT --unset=BUNDLE_GEMFILE
        GEM_HOME=${WORK}/home GEM_PATH=${WORK}/home MAKEFLAGS=-j2)

run(${env} ${GEM} build -C ${SOURCE_DIR} vorb.gemspec --output ${gem_file})
# A gemspec that lacks what rubygems.org expects (licence, homepage) builds
# with warnings.
if(run_out MATCHES "WARNING")
  message(FATAL_ERROR "gem build warns:\n${run_out}")
endif()
run(${env} ${GEM} install --local --document=ri ${gem_file})
execute_process(COMMAND ${env} ${RUBY} ${CMAKE_CURRENT_LIST_DIR}/use_gem.rb ${version}
                WORKING_DIRECTORY ${WORK}/run RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed gem does not work:\n${out}")
endif()
message(STATUS "${out}")
