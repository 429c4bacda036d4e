# Runs the library-header check (cmake/CheckLibraryHeaders.cmake) on the
# small tree here, with compile commands written for it: cli/ reaches only
# the standard library and platform/pulse/ of its own tree, and passes;
# platform/linux_platform/ reaches a stand-in XCB
# header (include/xcb/xcb.h) through two headers of x11/, list/ a header of
# the "build tree" (generated/), and exec/lonely.h, which no unit of exec/
# includes, the XCB header; each is refused with the whole chain. A
# folder without a translation unit, and one that does not preprocess, are
# refused too. As a build step it leaves its stamp and depfile only when it
# passes.
#
#   cmake -DCHECK=cmake/CheckLibraryHeaders.cmake -DFIXTURE=tests/library_headers -DWORK=DIR -DCXX=c++
#         -P check_library_headers_test.cmake
cmake_minimum_required(VERSION 3.25)
foreach(variable CHECK FIXTURE WORK CXX)
  if(NOT ${variable})
    message(FATAL_ERROR "check_library_headers_test.cmake needs -D${variable}=...")
  endif()
endforeach()

set(_src ${FIXTURE}/src)
file(MAKE_DIRECTORY ${WORK})
file(GLOB_RECURSE _units RELATIVE ${_src} ${_src}/*.cc)
set(_entries "")
foreach(unit ${_units})
  string(APPEND _entries "  {\"directory\": \"${WORK}\", \"file\": \"${_src}/${unit}\", \"command\": \"${CXX} "
         "-I${_src} -I${FIXTURE}/generated -isystem ${FIXTURE}/include -std=c++20 -o ${unit}.o -c ${_src}/${unit}\"},\n")
endforeach()
string(REGEX REPLACE ",\n$" "\n" _entries "${_entries}")
file(WRITE ${WORK}/compile_commands.json "[\n${_entries}]\n")

set(_errors "")

# Runs the check on `folders`; refused unless `expected` is empty, and then
# with `expected` among its lines (@FIXTURE@ stands for the fixture's folder).
function(expect folders expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -DCOMPILE_COMMANDS=${WORK}/compile_commands.json -DSOURCE_DIR=${_src}
                          -DFOLDERS=${folders} -DGENERATED_DIR=${FIXTURE}/generated -P ${CHECK}
                  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _code)
  set(_output "${_out}${_err}")
  if(expected STREQUAL "")
    if(NOT _code EQUAL 0)
      string(APPEND _errors "\n${folders}: refused, exit ${_code}:\n${_output}")
    endif()
  else()
    string(REPLACE "@FIXTURE@" "${FIXTURE}" expected "${expected}")
    set(_seen FALSE)
    string(REPLACE "\n" ";" _lines "${_output}")
    foreach(line IN LISTS _lines)
      string(STRIP "${line}" line)
      if(line STREQUAL expected)
        set(_seen TRUE)
      endif()
    endforeach()
    if(_code EQUAL 0)
      string(APPEND _errors "\n${folders}: passed; expected\n  ${expected}")
    elseif(NOT _seen)
      string(APPEND _errors "\n${folders}: exit ${_code} without the line\n  ${expected}\nin:\n${_output}")
    endif()
  endif()
  set(_errors "${_errors}" PARENT_SCOPE)
endfunction()

expect(cli "")
expect(cli,platform/linux_platform
       "platform/linux_platform/root.cc reaches @FIXTURE@/include/xcb/xcb.h, a header of XCB: platform/linux_platform/root.cc -> \
platform/x11/x11_service.h -> platform/x11/x11_types.h -> @FIXTURE@/include/xcb/xcb.h")
expect(list "list/protocol_user.cc reaches @FIXTURE@/generated/example-client-protocol.h, generated in the build tree: \
list/protocol_user.cc -> @FIXTURE@/generated/example-client-protocol.h")
expect(exec "exec/lonely.h reaches @FIXTURE@/include/xcb/xcb.h, a header of XCB: exec/lonely.h -> \
platform/x11/x11_types.h -> @FIXTURE@/include/xcb/xcb.h")
expect(cli,command "command/: no translation unit of it in ${WORK}/compile_commands.json")
expect(stream "stream/missing.cc: preprocessing failed (1):")

# As a build step: a stamp and a depfile naming what was read when the
# check passes; no stamp, not even an earlier one, when it refuses.
set(_stamp ${WORK}/check.stamp)
foreach(folders cli platform/linux_platform)
  file(REMOVE ${_stamp}.d)
  file(TOUCH ${_stamp})
  execute_process(COMMAND ${CMAKE_COMMAND} -DCOMPILE_COMMANDS=${WORK}/compile_commands.json -DSOURCE_DIR=${_src}
                          -DFOLDERS=${folders} -DSTAMP=${_stamp} -DDEPFILE=${_stamp}.d -P ${CHECK}
                  OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE _code)
  if(folders STREQUAL "cli")
    set(_depfile "")
    if(EXISTS ${_stamp}.d)
      file(READ ${_stamp}.d _depfile)
    endif()
    string(FIND "${_depfile}" "${_src}/cli/clean.h" _at)
    if(NOT _code EQUAL 0 OR NOT EXISTS ${_stamp} OR NOT _depfile MATCHES "^${_stamp}:" OR _at EQUAL -1)
      string(APPEND _errors "\ncli as a build step: exit ${_code}, no stamp or a depfile without cli/clean.h:\n${_depfile}")
    endif()
  elseif(_code EQUAL 0 OR EXISTS ${_stamp})
    string(APPEND _errors "\nplatform/linux_platform as a build step: exit ${_code}, the stamp left")
  endif()
endforeach()

if(_errors)
  message(FATAL_ERROR "the library-header check:${_errors}")
endif()
