# The client view model and its export: what a console program links to read views. No server
# code uses it.
add_library(velion_view_client ${VELION_LIBRARY_KIND}
  ${CMAKE_CURRENT_LIST_DIR}/ZBViewCell.cpp ${CMAKE_CURRENT_LIST_DIR}/ZBViewRow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZBViewObserver.cpp ${CMAKE_CURRENT_LIST_DIR}/ZBView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZBViewOrder.cpp ${CMAKE_CURRENT_LIST_DIR}/ZBViewExport.cpp)
target_include_directories(velion_view_client PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(velion_view_client PUBLIC velion_views velion_kernel velion_foundation)
