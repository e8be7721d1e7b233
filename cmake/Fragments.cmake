# Each area of a folder lists its own sources in a small *.cmake fragment beside them, so
# that areas can be added without editing a shared list.
macro(velion_include_fragments dir)
  file(GLOB _velion_fragments CONFIGURE_DEPENDS "${dir}/*.cmake")
  list(SORT _velion_fragments)
  foreach(_f IN LISTS _velion_fragments)
    include(${_f})
  endforeach()
endmacro()

# A library of one subsystem folder, created from its fragments; nothing is created while a
# folder has no fragment yet.
function(velion_library name)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} ${VELION_LIBRARY_KIND} ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_DEPS})
endfunction()
