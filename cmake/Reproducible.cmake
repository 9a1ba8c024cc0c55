# Reproducible builds: the same sources give the same bytes, wherever and whenever they are built.
#
# SOURCE_DATE_EPOCH (a -D value, else the environment, else the last commit's time) is the one
# time stamp a build may carry. The linker writes it into the PE header of every executable and
# DLL; objects and archives carry none at all.

if(DEFINED SOURCE_DATE_EPOCH AND NOT SOURCE_DATE_EPOCH STREQUAL "")
  set(_tarnwick_epoch "${SOURCE_DATE_EPOCH}")
elseif(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(_tarnwick_epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  find_package(Git QUIET)
  set(_tarnwick_epoch "")
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE _tarnwick_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
  endif()
  if(_tarnwick_epoch STREQUAL "")
    set(_tarnwick_epoch 0)   # no history (an exported tree): still one fixed time
  endif()
endif()
if(NOT _tarnwick_epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be seconds since 1970, not '${_tarnwick_epoch}'")
endif()
set(TARNWICK_SOURCE_DATE_EPOCH ${_tarnwick_epoch} CACHE INTERNAL "Time stamp of this build's outputs")

# GNU ld takes the PE header time from SOURCE_DATE_EPOCH in its environment.
foreach(_lang C CXX)
  set(CMAKE_${_lang}_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${_tarnwick_epoch})
  # Archives without member times, owners or modes, whatever the binutils default.
  set(CMAKE_${_lang}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_lang}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
endforeach()

# No build folder in any output: __FILE__, debug information and macros name paths relative
# to the source and build trees.
add_compile_options(
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_BINARY_DIR}/=>"
  "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=>")
