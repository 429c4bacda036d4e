# Runs cmake/CheckLibraryHeaders.cmake as a build step: the portable core,
# the commands and the composition root see no header of a desktop or codec
# library, nor one generated in the build tree. The step runs again when one
# of the files it read changes (its depfile), or the compile commands do.
# The same check is the test library_headers (tests/CMakeLists.txt).
set(VESK_LIBRARY_HEADER_CHECK
    ${CMAKE_COMMAND} -DCOMPILE_COMMANDS=${PROJECT_BINARY_DIR}/compile_commands.json
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}/src -DFOLDERS=base,exec,platform,command,list,stream,cli,platform/linux_platform
    -DGENERATED_DIR=${PROJECT_BINARY_DIR})
if(NOT CMAKE_EXPORT_COMPILE_COMMANDS OR NOT CMAKE_GENERATOR MATCHES "Makefiles|Ninja")
  message(FATAL_ERROR "The library-header check reads compile_commands.json: a Makefile or Ninja generator "
                      "with CMAKE_EXPORT_COMPILE_COMMANDS")
endif()
set(_vesk_stamp ${PROJECT_BINARY_DIR}/library_headers.stamp)
add_custom_command(
  OUTPUT ${_vesk_stamp}
  COMMAND ${VESK_LIBRARY_HEADER_CHECK} -DSTAMP=${_vesk_stamp} -DDEPFILE=${_vesk_stamp}.d
          -P ${PROJECT_SOURCE_DIR}/cmake/CheckLibraryHeaders.cmake
  DEPFILE ${_vesk_stamp}.d
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/CheckLibraryHeaders.cmake ${PROJECT_BINARY_DIR}/compile_commands.json
  COMMENT "Checking that no library header reaches the core, the commands and the composition root"
  VERBATIM)
add_custom_target(vesk_library_headers ALL DEPENDS ${_vesk_stamp})
