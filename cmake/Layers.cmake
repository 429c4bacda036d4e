# Runs cmake/CheckLayers.cmake at every build, before anything compiles: a
# file that includes one of a layer it may not use fails the build.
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
