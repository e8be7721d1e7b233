# Unity build of the server's libraries: each library compiles its sources a batch at a time, so
# the headers they share (the standard library's above all) are parsed once per batch instead of
# once per source, most of a fresh build's time. On by default, as `make run`, `make test` and CI
# configure a fresh tree; -DVELION_UNITY=OFF compiles every source alone, which suits a developer
# who edits one file and rebuilds (a batch recompiles whole).
#
# The sources of a batch are one translation unit. So within one library, names of internal
# linkage (anonymous namespaces, `static` functions, namespace-scope constants) must differ from
# file to file, and a .cpp must not leave a macro or `using namespace` behind for the next. A
# clash is a compile error ("redefinition of ..."), never a silent change, except that two
# internal functions of one name but other parameters would overload each other: give an
# internal helper a name of its file's own (`ParseRecordHeader`, not `Parse`). Batches follow the
# sources' order, so a new file can meet any other file of its library: configure with
# -DVELION_UNITY_BATCH=0 (the whole library in one batch) to see every clash at once. Rename the
# new internal name; where a file cannot stand beside the others, list it in VELION_UNITY_ALONE.
option(VELION_UNITY "Compile the libraries' sources in batches (unity build)" ON)
set(VELION_UNITY_BATCH 8 CACHE STRING "Sources per unity batch (0: a library in one batch)")

# Sources (relative to the project folder) compiled alone in a unity build: their internal names
# (log priorities, id kind bits, small helpers) repeat those of other files of their library.
set(VELION_UNITY_ALONE
  kernel/KernelLinks.cpp kernel/WebFileManager.cpp
  decoders/state/DecoderListTime.cpp decoders/state/TimeScale.cpp
  views/BaseView.cpp views/CategoryViews.cpp views/CompetitorViews.cpp)

# Makes one library a unity build; called once every library has all its sources.
function(velion_unity target)
  if(NOT VELION_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELION_UNITY_BATCH})
  foreach(_src IN LISTS VELION_UNITY_ALONE)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${_src} TARGET_DIRECTORY ${target}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# Every library made in the given folders (by their fragments too) builds as a unity build, static
# (the optimised tree) or shared (the sanitizer tree) alike.
function(velion_unity_libraries)
  get_property(_added DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  foreach(_dir IN LISTS ARGN)
    if(NOT "${PROJECT_SOURCE_DIR}/${_dir}" IN_LIST _added)
      continue()
    endif()
    get_property(_targets DIRECTORY ${PROJECT_SOURCE_DIR}/${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t IN LISTS _targets)
      get_target_property(_type ${_t} TYPE)
      if(_type STREQUAL "STATIC_LIBRARY" OR _type STREQUAL "SHARED_LIBRARY")
        velion_unity(${_t})
      endif()
    endforeach()
  endforeach()
endfunction()
