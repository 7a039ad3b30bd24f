# Installs the build into a fresh prefix, then builds and runs a C program
# against it twice: through find_package(vorb) (shared and static) and
# through pkg-config; builds and runs examples/ as a project of its own;
# and runs the installed tool.
#   BUILD_DIR  the configured and built tree   WORK  a scratch folder
#   LIBDIR, BINDIR, MANDIR, DATADIR            CMAKE_INSTALL_*
#   CC         the C compiler                  GENERATOR  the CMake generator
#   PKG_CONFIG pkg-config, or empty            EXAMPLES   the examples folder
cmake_minimum_required(VERSION 3.16)
set(here ${CMAKE_CURRENT_LIST_DIR})
set(prefix ${WORK}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f include/vorb.h include/vorb_version.h ${LIBDIR}/libvorb.a ${LIBDIR}/libvorb.so
          ${LIBDIR}/pkgconfig/vorb.pc ${LIBDIR}/cmake/vorb/vorbConfig.cmake
          ${LIBDIR}/cmake/vorb/vorbConfigVersion.cmake ${BINDIR}/vorb ${MANDIR}/man1/vorb.1
          ${DATADIR}/bash-completion/completions/vorb)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# find_package, as a C-only project of a user would do it.
run(${CMAKE_COMMAND} -G "${GENERATOR}" -S ${here}/consumer -B ${WORK}/consumer
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${CC} -DCMAKE_BUILD_TYPE=Release)
file(STRINGS ${WORK}/consumer/CMakeCache.txt found REGEX "^vorb_DIR:")
if(NOT found MATCHES "=${prefix}/")
  message(FATAL_ERROR "find_package found another vorb: ${found}")
endif()
run(${CMAKE_COMMAND} --build ${WORK}/consumer)
foreach(exe use_vorb_shared use_vorb_static)
  run(${WORK}/consumer/${exe} ${WORK}/${exe})
  message(STATUS "${exe}: ${run_out}")
endforeach()
# The static program must not need the shared library.
file(GET_RUNTIME_DEPENDENCIES EXECUTABLES ${WORK}/consumer/use_vorb_static
     RESOLVED_DEPENDENCIES_VAR deps UNRESOLVED_DEPENDENCIES_VAR missing)
if("${deps};${missing}" MATCHES "libvorb")
  message(FATAL_ERROR "use_vorb_static needs the shared library")
endif()

# pkg-config, as a plain makefile would do it.
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config is needed for this test (scripts/install-deps installs it)")
endif()
set(pc ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig ${PKG_CONFIG})
run(${pc} --cflags --libs vorb)
string(STRIP "${run_out}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${pc} --modversion vorb)
string(STRIP "${run_out}" version)
run(${pc} --variable=libdir vorb)
string(STRIP "${run_out}" libdir)
run(${CC} -o ${WORK}/use_vorb_pc ${here}/consumer/use_vorb.c "-DEXPECT_VERSION=\"${version}\""
    ${flags} -Wl,-rpath,${libdir})
run(${WORK}/use_vorb_pc ${WORK}/use_vorb_pc)
message(STATUS "pkg-config: ${run_out}")

# The examples, as a user's project builds them.
run(${CMAKE_COMMAND} -G "${GENERATOR}" -S ${EXAMPLES} -B ${WORK}/examples
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${CC} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK}/examples)
run(${WORK}/examples/example ${WORK}/example_store)
if(NOT run_out MATCHES "1000 pairs after deleting every other key")
  message(FATAL_ERROR "the example did not run through:\n${run_out}")
endif()

# The installed tool reads the example's store.
run(${prefix}/${BINDIR}/vorb count ${WORK}/example_store)
if(NOT run_out STREQUAL "1000\n")
  message(FATAL_ERROR "vorb count of the example's store: ${run_out}")
endif()
