# The Result Manager's view service over its data client.
target_sources(velion_views PRIVATE DataViewService.cpp)
target_link_libraries(velion_views PUBLIC velion_dataclient)
