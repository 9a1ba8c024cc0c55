# The compile flags of this project's own code, as interface targets whose flags every target
# the project defines takes (tarnwick_apply_project_flags, at the end of the top level).
# Code from outside the tree, googletest, keeps the flags its own build gives it.

option(TARNWICK_WERROR "Treat compiler warnings as errors (CI turns this on)" OFF)

add_library(tarnwick_warnings INTERFACE)
target_compile_options(tarnwick_warnings INTERFACE
  "$<$<COMPILE_LANGUAGE:C,CXX>:-Wall;-Wextra;$<$<BOOL:${TARNWICK_WERROR}>:-Werror>>")

# The product targets Windows 2000; newer APIs are looked up at run time.
add_library(tarnwick_platform INTERFACE)
target_compile_definitions(tarnwick_platform INTERFACE
  _WIN32_WINNT=0x0500 WINVER=0x0500 WIN32_LEAN_AND_MEAN NOMINMAX)

# Gives both to every compiled target defined in `dir` and the folders below it that lie in
# this source tree.
function(tarnwick_apply_project_flags dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      # Taken as the targets' own flags, not linked: a private link of a static library
      # would stay in its exported link interface as an empty $<LINK_ONLY:> entry.
      target_compile_options(${target} PRIVATE
        $<TARGET_PROPERTY:tarnwick_warnings,INTERFACE_COMPILE_OPTIONS>)
      target_compile_definitions(${target} PRIVATE
        $<TARGET_PROPERTY:tarnwick_platform,INTERFACE_COMPILE_DEFINITIONS>)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${subdir}" NORMALIZE inside)
    if(inside)
      tarnwick_apply_project_flags(${subdir})
    endif()
  endforeach()
endfunction()
