# Runs the layer check (cmake/CheckLayers.cmake) on small trees: allowed/
# holds every allowed spelling of an include and library headers named like
# folders of src/, and passes; each folder of refused/ adds to a copy of it
# one file with a forbidden include, which must be refused with the line
# naming the file, the include and the rule. Beside allowed/src/ lie files
# outside it: platform/capture_service.h is what command/'s
# "../platform/capture_service.h" would be if src/ were searched before the
# including folder.
#
#   cmake -DCHECK=cmake/CheckLayers.cmake -DFIXTURES=tests/layers -DWORK=DIR -P check_layers_test.cmake
foreach(variable CHECK FIXTURES WORK)
  if(NOT ${variable})
    message(FATAL_ERROR "check_layers_test.cmake needs -D${variable}=...")
  endif()
endforeach()

set(_errors "")

# Runs the check on `tree`/src; the output and exit code in the caller's
# _output and _code.
function(run_check tree)
  execute_process(COMMAND ${CMAKE_COMMAND} -DVESK_SOURCE_DIR=${tree}/src -P ${CHECK}
                  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _result)
  set(_output "${_out}${_err}" PARENT_SCOPE)
  set(_code "${_result}" PARENT_SCOPE)
endfunction()

run_check(${FIXTURES}/allowed)
if(NOT _code EQUAL 0)
  string(APPEND _errors "\nallowed/: refused, exit ${_code}:\n${_output}")
endif()

# refused/`name` on a copy of allowed/ is refused with `expected` among its
# lines; `@TREE@` in it stands for the copy's folder.
function(refused name expected)
  set(tree ${WORK}/${name})
  file(REMOVE_RECURSE ${tree})
  file(COPY ${FIXTURES}/allowed/ DESTINATION ${tree})
  file(COPY ${FIXTURES}/refused/${name}/ DESTINATION ${tree})
  run_check(${tree})
  string(REPLACE "@TREE@" "${tree}" expected "${expected}")
  set(_seen FALSE)
  string(REPLACE "\n" ";" _lines "${_output}")
  foreach(line IN LISTS _lines)
    string(STRIP "${line}" line)
    if(line STREQUAL expected)
      set(_seen TRUE)
    endif()
  endforeach()
  if(_code EQUAL 0)
    string(APPEND _errors "\nrefused/${name}: passed; expected\n  ${expected}")
  elseif(NOT _seen)
    string(APPEND _errors "\nrefused/${name}: exit ${_code} without the line\n  ${expected}\nin:\n${_output}")
  endif()
  set(_errors "${_errors}" PARENT_SCOPE)
endfunction()

set(_list_rule "list/ may include its own files and base/ exec/ platform/ command/ only")
set(_no_mac_rule "platform/mac/ has no rule: write down in cmake/CheckLayers.cmake which folders it may include")
refused(quoted "list/forbidden.cc: #include \"stream/stream_command.h\" is stream/stream_command.h, and ${_list_rule}")
refused(angle "list/forbidden.cc: #include <stream/stream_command.h> is stream/stream_command.h, and ${_list_rule}")
refused(relative
        "list/forbidden.cc: #include \"../stream/stream_command.h\" is stream/stream_command.h, and ${_list_rule}")
refused(angle_relative
        "list/forbidden.cc: #include <list/../stream/stream_command.h> is stream/stream_command.h, and ${_list_rule}")
# A quoted name is looked up in the including folder first: from the seam,
# "x11/..." is the backend's.
refused(seam_subfolder "platform/forbidden.h: #include \"x11/x11_types.h\" is platform/x11/x11_types.h, and \
platform/ may include its own files and base/ exec/ only")
set(_backend_rule "may include its own files and base/ exec/ platform/ platform/capture_core/ only")
set(_backend_rule_and_wayland_client
    "may include its own files and base/ exec/ platform/ platform/capture_core/ platform/wayland_client/ only")
refused(backend_sibling "platform/wayland/forbidden.cc: #include <platform/x11/x11_types.h> is \
platform/x11/x11_types.h, and platform/wayland/ ${_backend_rule_and_wayland_client}")
# What the Wayland backends share sits below them and sees none of them.
refused(shared_into_backend "platform/wayland_client/forbidden.cc: #include \"platform/wayland/compositor_probe.h\" \
is platform/wayland/compositor_probe.h, and platform/wayland_client/ ${_backend_rule}")
# Audio reaches the core and the backends through the core's own interface:
# neither includes pulse/, and pulse/ sees that interface of the core only.
refused(core_into_pulse "platform/capture_core/forbidden.cc: #include <platform/pulse/pulse_audio_capture.h> is \
platform/pulse/pulse_audio_capture.h, and platform/capture_core/ may include its own files and base/ exec/ \
platform/ only")
refused(backend_into_pulse "platform/x11/forbidden.cc: #include \"platform/pulse/pulse_audio_capture.h\" is \
platform/pulse/pulse_audio_capture.h, and platform/x11/ ${_backend_rule}")
refused(pulse_into_core "platform/pulse/forbidden.cc: #include \"../capture_core/capture_core.h\" is \
platform/capture_core/capture_core.h, and platform/pulse/ may include its own files and base/ exec/ platform/ \
platform/capture_core/audio_source.h only")
# The PipeWire consumer includes no D-Bus, and the front-ends that start
# casts (mutter's, the portal's) include the consumer and the bus, never
# each other.
refused(consumer_into_dbus "platform/pipewire/forbidden.cc: #include \"platform/dbus/session_bus.h\" is \
platform/dbus/session_bus.h, and platform/pipewire/ ${_backend_rule}")
refused(frontend_sibling "platform/gnome/forbidden.cc: #include \"platform/portal/picked_stream.h\" is \
platform/portal/picked_stream.h, and platform/gnome/ may include its own files and base/ exec/ platform/ \
platform/capture_core/ platform/dbus/ platform/pipewire/ only")
# A new platform folder has no rule until one is written down: its files
# are refused, with their includes or without any, and so is an include of
# one of them.
refused(unknown_folder "platform/mac/mac_capture.cc: #include \"platform/capture_core/capture_core.h\" is \
platform/capture_core/capture_core.h, and ${_no_mac_rule}")
refused(unknown_folder_alone "platform/mac/mac_capture.cc: ${_no_mac_rule}")
refused(into_unknown_folder
        "platform/linux_platform/forbidden.cc: #include \"platform/mac/mac_capture.h\" is platform/mac/mac_capture.h, and ${_no_mac_rule}")
refused(out_of_src "list/forbidden.cc: #include \"../../outside.h\" climbs out of src/ to @TREE@/outside.h")
refused(macro "list/forbidden.cc: #include VESK_HEADER: the check reads only \"path\" and <path>")

if(_errors)
  message(FATAL_ERROR "The layer check:${_errors}")
endif()
