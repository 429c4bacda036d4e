# Refuses a desktop or codec library's header in the portable core, the
# commands and the composition root (cmake -P). Each of their translation
# units is preprocessed with its own flags from the build's
# compile_commands.json, and every header it reaches is looked at: one of a
# library below is refused with the chain of includes that brought it in.
# The backends keep these headers inside their own .cc files and headers.
#
#   cmake -DCOMPILE_COMMANDS=BUILD/compile_commands.json -DSOURCE_DIR=src
#         -DFOLDERS=base,exec,... [-DGENERATED_DIR=BUILD] [-DWORK_DIR=DIR] [-DSTAMP=FILE [-DDEPFILE=FILE]]
#         -P CheckLibraryHeaders.cmake
#
# FOLDERS are folders of SOURCE_DIR, each for its own files only (platform
# is the seam, not the backends under it); each must have a translation unit
# in the compile commands. A header of theirs that none of their units
# includes is read through a unit of its own, written in WORK_DIR (default:
# library_headers beside the compile commands). Anything under GENERATED_DIR
# (the build tree: the generated protocol headers) is refused too.
cmake_minimum_required(VERSION 3.25)
foreach(variable COMPILE_COMMANDS SOURCE_DIR FOLDERS)
  if(NOT ${variable})
    message(FATAL_ERROR "CheckLibraryHeaders.cmake needs -D${variable}=...")
  endif()
endforeach()

# A library's name = a regular expression for the paths of its headers.
# A backend on a new library adds its line.
set(_libraries
    "XCB=/xcb/"
    "Xlib=/X11/"
    "libwayland=/wayland-[^/]*\\.h$"
    "GLib=/glib-2\\.0/"
    "GIO=/gio-unix-2\\.0/"
    "D-Bus=/dbus-1\\.0/"
    "PipeWire=/pipewire-0\\.3/"
    "SPA=/spa-0\\.2/"
    "PulseAudio=/pulse/"
    "libjpeg=/(turbojpeg|jpeglib|jconfig|jmorecfg|jerror)\\.h$"
    "libyuv=/libyuv(\\.h$|/)")

if(STAMP)
  file(REMOVE "${STAMP}")
endif()
cmake_path(SET _src NORMALIZE "${SOURCE_DIR}/")
cmake_path(ABSOLUTE_PATH _src NORMALIZE)
set(_generated "")
if(GENERATED_DIR)
  cmake_path(SET _generated NORMALIZE "${GENERATED_DIR}/")
  cmake_path(ABSOLUTE_PATH _generated NORMALIZE)
endif()
string(REPLACE "," ";" _folders "${FOLDERS}")

# Which library `path` (absolute) is a header of, in words, or empty. A
# file of SOURCE_DIR is the project's own (platform/pulse/ is no library):
# the layer check rules those.
function(_library_of path out)
  set(${out} "" PARENT_SCOPE)
  string(FIND "${path}" "${_src}" _at)
  if(_at EQUAL 0)
    return()
  endif()
  if(_generated)
    string(FIND "${path}" "${_generated}" _at)
    if(_at EQUAL 0)
      set(${out} "generated in the build tree" PARENT_SCOPE)
      return()
    endif()
  endif()
  foreach(entry IN LISTS _libraries)
    string(FIND "${entry}" "=" _equals)
    string(SUBSTRING "${entry}" 0 ${_equals} _name)
    math(EXPR _equals "${_equals} + 1")
    string(SUBSTRING "${entry}" ${_equals} -1 _pattern)
    if(path MATCHES "${_pattern}")
      set(${out} "a header of ${_name}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# `path` as a reader names it: relative to SOURCE_DIR inside it.
function(_shown path out)
  string(FIND "${path}" "${_src}" _at)
  if(_at EQUAL 0)
    string(LENGTH "${_src}" _length)
    string(SUBSTRING "${path}" ${_length} -1 path)
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

if(NOT EXISTS "${COMPILE_COMMANDS}")
  message(FATAL_ERROR "CheckLibraryHeaders.cmake: ${COMPILE_COMMANDS} does not exist (CMAKE_EXPORT_COMPILE_COMMANDS)")
endif()
# Preprocesses `source` as `name` with the compile arguments `run` (without
# a source) in `directory`; what it reads goes to _inputs, what it must not
# to _failures.
macro(_preprocess name source directory run)
  execute_process(COMMAND ${run} -E -H -o /dev/null "${source}" WORKING_DIRECTORY "${directory}"
                  OUTPUT_VARIABLE _out ERROR_VARIABLE _tree RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    string(APPEND _failures "\n  ${name}: preprocessing failed (${_result}):\n${_tree}")
  else()
    string(REPLACE ";" "\\;" _tree "${_tree}")
    string(REPLACE "\n" ";" _lines "${_tree}")
    set(_chain "")
    # Below a refused header nothing more is reported: the first one names
    # the way in.
    set(_refused_depth 0)
    foreach(line IN LISTS _lines)
      if(NOT line MATCHES "^(\\.+) (.+)$")
        continue()
      endif()
      string(LENGTH "${CMAKE_MATCH_1}" _depth)
      set(_header "${CMAKE_MATCH_2}")
      cmake_path(SET _header NORMALIZE "${_header}")
      if(NOT IS_ABSOLUTE "${_header}")
        cmake_path(ABSOLUTE_PATH _header BASE_DIRECTORY "${directory}" NORMALIZE)
      endif()
      list(APPEND _inputs "${_header}")
      if(_refused_depth GREATER 0 AND _depth GREATER _refused_depth)
        continue()
      endif()
      set(_refused_depth 0)
      _library_of("${_header}" _library)
      _shown("${_header}" _header)
      math(EXPR _keep "${_depth} - 1")
      list(SUBLIST _chain 0 ${_keep} _chain)
      list(APPEND _chain "${_header}")
      if(_library)
        # A header read on its own is the first of its chain.
        set(_way "${_chain}")
        list(GET _chain 0 _first)
        if(NOT _first STREQUAL "${name}")
          list(PREPEND _way "${name}")
        endif()
        list(JOIN _way " -> " _way)
        string(APPEND _failures "\n  ${name} reaches ${_header}, ${_library}: ${_way}")
        set(_refused_depth ${_depth})
      endif()
    endforeach()
  endif()
endmacro()

file(READ "${COMPILE_COMMANDS}" _json)
string(JSON _count LENGTH "${_json}")
set(_failures "")
set(_checked "")
set(_inputs "")  # every file read, for DEPFILE
if(_count GREATER 0)
  math(EXPR _last "${_count} - 1")
  foreach(i RANGE ${_last})
    string(JSON _file GET "${_json}" ${i} file)
    string(JSON _directory GET "${_json}" ${i} directory)
    cmake_path(SET _file NORMALIZE "${_file}")
    _shown("${_file}" _name)
    get_filename_component(_folder "${_name}" DIRECTORY)
    if(_name STREQUAL _file OR NOT _folder IN_LIST _folders)
      continue()
    endif()
    list(APPEND _inputs "${_file}")
    string(JSON _command ERROR_VARIABLE _no_command GET "${_json}" ${i} command)
    if(_no_command)
      message(FATAL_ERROR "CheckLibraryHeaders.cmake: ${_name} has no \"command\" in ${COMPILE_COMMANDS}")
    endif()
    separate_arguments(_arguments UNIX_COMMAND "${_command}")
    # The compile command without its output and its source: preprocess
    # only, and list every header opened (-H), nested by depth.
    set(_run "")
    set(_skip FALSE)
    foreach(argument IN LISTS _arguments)
      if(_skip)
        set(_skip FALSE)
      elseif(argument STREQUAL "-o" OR argument STREQUAL "-MF" OR argument STREQUAL "-MT" OR argument STREQUAL "-MQ")
        set(_skip TRUE)
      elseif(NOT argument MATCHES "^-(c|MD|MMD)$" AND NOT argument STREQUAL _file)
        list(APPEND _run "${argument}")
      endif()
    endforeach()
    # The folder's headers that none of its units reach are read with the
    # flags of its first.
    if(NOT _folder IN_LIST _checked)
      list(APPEND _checked "${_folder}")
      set(_run_${_folder} "${_run}")
      set(_directory_${_folder} "${_directory}")
    endif()
    _preprocess("${_name}" "${_file}" "${_directory}" "${_run}")
  endforeach()
endif()

# Each header of a folder that no unit reached, included by a unit of its
# own.
if(NOT WORK_DIR)
  get_filename_component(WORK_DIR "${COMPILE_COMMANDS}" DIRECTORY)
  set(WORK_DIR "${WORK_DIR}/library_headers")
endif()
cmake_path(ABSOLUTE_PATH WORK_DIR NORMALIZE)
foreach(folder IN LISTS _checked)
  file(GLOB _headers "${_src}${folder}/*.h" "${_src}${folder}/*.hh" "${_src}${folder}/*.hpp")
  foreach(header IN LISTS _headers)
    cmake_path(SET header NORMALIZE "${header}")
    if(header IN_LIST _inputs)
      continue()
    endif()
    _shown("${header}" _name)
    set(_unit "${WORK_DIR}/${_name}.cc")
    file(CONFIGURE OUTPUT "${_unit}" CONTENT "#include \"${_name}\"\n" @ONLY)
    _preprocess("${_name}" "${_unit}" "${_directory_${folder}}" "${_run_${folder}}")
  endforeach()
endforeach()

foreach(folder IN LISTS _folders)
  if(NOT folder IN_LIST _checked)
    string(APPEND _failures "\n  ${folder}/: no translation unit of it in ${COMPILE_COMMANDS}")
  endif()
endforeach()
if(_failures)
  message(FATAL_ERROR "A library's header reaches code that must not see one; keep it inside the backend's "
                      "own files (a forward declaration, or a header of the backend without it):${_failures}")
endif()

# As a build step: the stamp, and every file read, so that the step runs
# again when one of them changes (make's syntax, spaces escaped).
if(STAMP)
  if(DEPFILE)
    list(REMOVE_DUPLICATES _inputs)
    set(_rule "${STAMP}:")
    foreach(input IN LISTS _inputs)
      string(REPLACE " " "\\ " input "${input}")
      string(APPEND _rule " \\\n  ${input}")
    endforeach()
    file(WRITE "${DEPFILE}" "${_rule}\n")
  endif()
  file(TOUCH "${STAMP}")
endif()
