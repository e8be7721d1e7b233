velion_test(test_view_reports
  SOURCES views/EventScheduleViewTest.cpp views/PrintViewsTest.cpp views/InfoViewTest.cpp
  LIBS velion_views)
velion_test(test_view_reports_program SOURCES views/ReportViewsProgramTest.cpp LIBS velion_kernel velion_model)
target_compile_definitions(test_view_reports_program PRIVATE VELION_SERVER_PROGRAM="$<TARGET_FILE:VelionCyclingServer>"
                           VIEW_CONSOLE_PROGRAM="$<TARGET_FILE:view_console>")
add_dependencies(test_view_reports_program view_console VelionCyclingServer)
velion_test(test_run_info_view SOURCES views/RunInfoViewTest.cpp LIBS velion_views velion_results)
target_include_directories(test_run_info_view PRIVATE ${PROJECT_SOURCE_DIR})
