# The version header, the CMake package and vorb.pc for the engine libraries
# vorb_shared and vorb_static; included from store/CMakeLists.txt after the
# install rules of the libraries and vorb.h.
include(CMakePackageConfigHelpers)

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/VERSION)

# vorb_version.h: VORB_VERSION for `vorb --version` and for programs that use
# the installed library.
set(vorb_generated ${PROJECT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vorb_version.h.in ${vorb_generated}/vorb_version.h @ONLY)
foreach(lib vorb_shared vorb_static)
  target_include_directories(${lib} PUBLIC $<BUILD_INTERFACE:${vorb_generated}>
                                           $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()
install(FILES ${vorb_generated}/vorb_version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# find_package(vorb): vorb::vorb is the shared library, vorb::vorb_static the
# static one.
set_target_properties(vorb_shared PROPERTIES EXPORT_NAME vorb)
set_target_properties(vorb_static PROPERTIES EXPORT_NAME vorb_static)
set(vorb_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vorb)
install(EXPORT vorbTargets NAMESPACE vorb:: DESTINATION ${vorb_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vorbConfig.cmake.in
  ${vorb_generated}/vorbConfig.cmake INSTALL_DESTINATION ${vorb_cmake_dir})
# Before 1.0 a minor release may change the interface.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(vorb_compat SameMinorVersion)
else()
  set(vorb_compat SameMajorVersion)
endif()
write_basic_package_version_file(${vorb_generated}/vorbConfigVersion.cmake
  COMPATIBILITY ${vorb_compat})
install(FILES ${vorb_generated}/vorbConfig.cmake ${vorb_generated}/vorbConfigVersion.cmake
  DESTINATION ${vorb_cmake_dir})

# vorb.pc is written when installing, with the prefix of that install, so
# `cmake --install --prefix` anywhere gives a file with plain absolute paths.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(vorb_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(vorb_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(vorb_pc_prefix "@vorb_pc_prefix@")  # filled in when installing
configure_file(${CMAKE_CURRENT_LIST_DIR}/vorb.pc.in ${vorb_generated}/vorb.pc.in @ONLY)
install(CODE "
  set(vorb_pc_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${vorb_generated}/vorb.pc.in\" \"${vorb_generated}/vorb.pc\" @ONLY)")
install(FILES ${vorb_generated}/vorb.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Installs into a scratch prefix and builds programs against the result,
# the examples among them.
# Not in sanitizer builds: their libraries need the sanitizer runtime in
# every program that links them.
if(VORB_BUILD_TESTS AND NOT VORB_SANITIZE)
  find_program(VORB_PKG_CONFIG NAMES pkg-config pkgconf)
  add_test(NAME install_package
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
            -DWORK=${PROJECT_BINARY_DIR}/install_test -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
            -DBINDIR=${CMAKE_INSTALL_BINDIR} -DMANDIR=${CMAKE_INSTALL_MANDIR}
            -DDATADIR=${CMAKE_INSTALL_DATADIR} -DEXAMPLES=${PROJECT_SOURCE_DIR}/examples
            -DCC=${CMAKE_C_COMPILER} "-DGENERATOR=${CMAKE_GENERATOR}"
            -DPKG_CONFIG=${VORB_PKG_CONFIG}
            -P ${CMAKE_CURRENT_LIST_DIR}/test/install_test.cmake)
endif()

# Builds the gem, installs it into a scratch GEM_HOME and uses it.
if(VORB_BUILD_TESTS AND VORB_BUILD_RUBY)
  find_program(VORB_GEM gem)
  find_program(VORB_GEM_RUBY ruby)
  add_test(NAME gem_package
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DWORK=${PROJECT_BINARY_DIR}/gem_test -DGEM=${VORB_GEM} -DRUBY=${VORB_GEM_RUBY}
            -P ${CMAKE_CURRENT_LIST_DIR}/test/gem_test.cmake)
  set_tests_properties(gem_package PROPERTIES SKIP_REGULAR_EXPRESSION "SKIPPED:")
endif()
