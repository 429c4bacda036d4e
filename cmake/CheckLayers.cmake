# Who may include whom in src/ (cmake -P; VESK_SOURCE_DIR = the src folder).
# A folder may include its own files and those of the folders listed for it;
# an entry that names a file (ending in .h) allows that one file of its
# folder and nothing else there.
# Every folder of src/ that holds a file has its rule written here; a folder
# without one (a new backend under platform/ too) fails the check until its
# rule is written down.
#
# Each include is resolved the way the compiler resolves it, src/ being the
# one include path of the build that leads into src/ (cmake/Layers.cmake
# keeps it so): "name" in the including file's folder first, then in src/;
# <name> in src/. What resolves to no file there is a library's header
# (<vector>, <xcb/xcb.h>, the generated protocol headers of the build tree)
# and passes. A file of src/ belongs to the folder that holds it, and an
# include of one that no rule places, or that climbs out of src/ by a
# relative path, is refused, and so is an include through a macro.
set(_below_seam base exec)
set(_seam ${_below_seam} platform)
set(_backend ${_seam} platform/capture_core)

set(allowed_base "")
set(allowed_exec base)
set(allowed_platform ${_below_seam})
set(allowed_command ${_seam})
set(allowed_list ${_seam} command)
set(allowed_stream ${_seam} command)
set(allowed_cli ${_seam} command list stream)
# The capture core records audio through an interface of its own and never
# includes pulse/; pulse/ implements that interface and sees nothing else of
# the core.
set(allowed_platform/capture_core ${_seam})
set(allowed_platform/pulse ${_seam} platform/capture_core/audio_source.h)
set(allowed_platform/jpeg ${_seam})
set(allowed_platform/x11 ${_backend})
# The pieces every Wayland backend shares sit below them, so that sibling
# backends need not include each other.
set(allowed_platform/wayland_client ${_backend})
set(allowed_platform/wayland ${_backend} platform/wayland_client)
# The consumer of a PipeWire node knows no front-end and no D-Bus; the
# front-ends that start casts (mutter's, the portal's) share it and the
# session bus, never each other; the screen-cast service serves either.
set(allowed_platform/pipewire ${_backend})
set(allowed_platform/dbus ${_seam})
set(allowed_platform/gnome ${_backend} platform/dbus platform/pipewire)
set(allowed_platform/portal ${_backend} platform/dbus platform/pipewire)
set(allowed_platform/screencast ${_backend} platform/dbus platform/gnome platform/portal)
# The loader of the libraries only some backends need stands on nothing of
# the project; the backends call those libraries' functions without including
# it, and only the composition root asks it to load them.
set(allowed_platform/runtime_libraries "")
# The composition root: every backend and the audio, no command.
set(allowed_platform/linux_platform ${_backend} platform/x11 platform/wayland platform/wayland_client platform/pipewire
    platform/dbus platform/gnome platform/portal platform/screencast platform/pulse platform/jpeg
    platform/runtime_libraries)

if(NOT VESK_SOURCE_DIR OR NOT IS_DIRECTORY "${VESK_SOURCE_DIR}")
  message(FATAL_ERROR "CheckLayers.cmake: VESK_SOURCE_DIR must name the src folder")
endif()
cmake_path(SET _src_dir "${VESK_SOURCE_DIR}")
cmake_path(ABSOLUTE_PATH _src_dir NORMALIZE)
string(REGEX REPLACE "/$" "" _src_dir "${_src_dir}")
set(_src "${_src_dir}/")

# The rule of `folder` in words, for the messages.
function(_vesk_rule folder out)
  if(NOT DEFINED allowed_${folder})
    set(${out} "${folder}/ has no rule: write down in cmake/CheckLayers.cmake which folders it may include" PARENT_SCOPE)
    return()
  endif()
  set(_text "")
  foreach(allowed ${allowed_${folder}})
    if(allowed MATCHES "\\.h$")
      string(APPEND _text " ${allowed}")
    else()
      string(APPEND _text " ${allowed}/")
    endif()
  endforeach()
  if(_text)
    set(${out} "${folder}/ may include its own files and${_text} only" PARENT_SCOPE)
  else()
    set(${out} "${folder}/ may include its own files only" PARENT_SCOPE)
  endif()
endfunction()

# Every C, C++ and Objective-C source of src/ is placed and its includes read.
set(_patterns "")
foreach(extension h hh hpp hxx inc ipp c cc cpp cxx m mm)
  list(APPEND _patterns "${_src}*.${extension}")
endforeach()
file(GLOB_RECURSE _files RELATIVE ${_src_dir} ${_patterns})
set(_directive "^[ \t]*#[ \t]*(include|include_next|import)([^A-Za-z0-9_].*)?$")
set(_failures "")
foreach(file ${_files})
  get_filename_component(folder ${file} DIRECTORY)
  if(folder STREQUAL "")
    string(APPEND _failures "\n  ${file}: a file at the top of src/ is in no layer: it belongs in a folder with a rule")
    continue()
  endif()
  # A folder without a rule may include nothing of another folder, and its
  # files are refused even when they include nothing of src/.
  set(_unplaced FALSE)
  if(NOT DEFINED allowed_${folder})
    set(_unplaced TRUE)
  endif()
  set(_reported "${_failures}")
  file(STRINGS ${_src}${file} _lines REGEX "^[ \t]*#[ \t]*(include|import)")
  foreach(line IN LISTS _lines)
    # A line holding a ; comes as more than one element: only the directive
    # is read.
    if(NOT line MATCHES "${_directive}")
      continue()
    endif()
    set(_keyword "${CMAKE_MATCH_1}")
    string(STRIP "${CMAKE_MATCH_2}" _operand)
    if(_operand MATCHES "^\"([^\"]+)\"")
      set(_name "${CMAKE_MATCH_1}")
      set(_spelled "\"${_name}\"")
      set(_candidates "${_src}${folder}/${_name}" "${_src}${_name}")
    elseif(_operand MATCHES "^<([^>]+)>")
      set(_name "${CMAKE_MATCH_1}")
      set(_spelled "<${_name}>")
      set(_candidates "${_src}${_name}")
    else()
      string(APPEND _failures "\n  ${file}: #${_keyword} ${_operand}: the check reads only \"path\" and <path>")
      continue()
    endif()
    set(_found "")
    foreach(candidate ${_candidates})
      cmake_path(SET candidate NORMALIZE "${candidate}")
      if(EXISTS "${candidate}" AND NOT IS_DIRECTORY "${candidate}")
        set(_found "${candidate}")
        break()
      endif()
    endforeach()
    if(NOT _found)
      continue()
    endif()
    cmake_path(IS_PREFIX _src_dir "${_found}" NORMALIZE _inside)
    if(NOT _inside)
      if(_name MATCHES "(^|/)\\.\\.(/|$)")
        string(APPEND _failures "\n  ${file}: #${_keyword} ${_spelled} climbs out of src/ to ${_found}")
      endif()
      continue()
    endif()
    cmake_path(RELATIVE_PATH _found BASE_DIRECTORY ${_src_dir} OUTPUT_VARIABLE _included)
    get_filename_component(_target ${_included} DIRECTORY)
    if(_target STREQUAL folder)
      continue()
    endif()
    if(_target STREQUAL "")
      string(APPEND _failures "\n  ${file}: #${_keyword} ${_spelled} is ${_included}, and a file at the top of src/ is in no layer")
      continue()
    endif()
    if(NOT DEFINED allowed_${_target})
      _vesk_rule(${_target} _rule)
      string(APPEND _failures "\n  ${file}: #${_keyword} ${_spelled} is ${_included}, and ${_rule}")
      continue()
    endif()
    list(FIND allowed_${folder} ${_target} _at)
    if(_at LESS 0)
      list(FIND allowed_${folder} ${_included} _at)
    endif()
    if(_unplaced OR _at LESS 0)
      _vesk_rule(${folder} _rule)
      string(APPEND _failures "\n  ${file}: #${_keyword} ${_spelled} is ${_included}, and ${_rule}")
    endif()
  endforeach()
  if(_unplaced AND _failures STREQUAL _reported)
    _vesk_rule(${folder} _rule)
    string(APPEND _failures "\n  ${file}: ${_rule}")
  endif()
endforeach()
if(_failures)
  message(FATAL_ERROR "Includes across the layers:${_failures}")
endif()
