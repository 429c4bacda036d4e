# Runs cmake/CheckLayers.cmake at every build, before anything compiles: a
# file that includes one of a layer it may not use fails the build.
#
# The check finds a file of src/ the way the compiler does with src/ as the
# only include path into src/: another one (a folder inside src/, or one
# holding it) would let a file be included by a name the check never reads.
cmake_path(SET _vesk_src_dir NORMALIZE "${PROJECT_SOURCE_DIR}/src")
foreach(_vesk_dir ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src/platform)
  get_property(_vesk_targets DIRECTORY ${_vesk_dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_vesk_target ${_vesk_targets})
    get_target_property(_vesk_own ${_vesk_target} INCLUDE_DIRECTORIES)
    get_target_property(_vesk_interface ${_vesk_target} INTERFACE_INCLUDE_DIRECTORIES)
    foreach(_vesk_include ${_vesk_own} ${_vesk_interface})
      string(REGEX REPLACE "^\\$<BUILD_INTERFACE:(.*)>$" "\\1" _vesk_include "${_vesk_include}")
      if(NOT IS_ABSOLUTE "${_vesk_include}")
        continue()
      endif()
      cmake_path(SET _vesk_include NORMALIZE "${_vesk_include}")
      string(REGEX REPLACE "/$" "" _vesk_include "${_vesk_include}")
      cmake_path(IS_PREFIX _vesk_src_dir "${_vesk_include}" _vesk_inside)
      cmake_path(IS_PREFIX _vesk_include "${_vesk_src_dir}" _vesk_holds)
      if((_vesk_inside OR _vesk_holds) AND NOT _vesk_include STREQUAL _vesk_src_dir)
        message(FATAL_ERROR "${_vesk_target} has the include path ${_vesk_include}: the layer check "
                            "(cmake/CheckLayers.cmake) reads src/ as the one include path into src/")
      endif()
    endforeach()
  endforeach()
endforeach()

add_custom_target(vesk_layers ALL
  COMMAND ${CMAKE_COMMAND} -DVESK_SOURCE_DIR=${PROJECT_SOURCE_DIR}/src -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayers.cmake
  COMMENT "Checking the include layers of src/"
  VERBATIM)
foreach(_vesk_target vesk_base vesk_exec vesk_seam vesk_command vesk_list vesk_stream vesk_cli vesk_backend)
  if(TARGET ${_vesk_target})
    get_target_property(_vesk_type ${_vesk_target} TYPE)
    if(NOT _vesk_type STREQUAL "INTERFACE_LIBRARY")
      add_dependencies(${_vesk_target} vesk_layers)
    endif()
  endif()
endforeach()
