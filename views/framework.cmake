# Rows and typed cells, the view framework with its protocol, and the view generator.
target_sources(velion_views PRIVATE
  ViewColumns.cpp ViewLocale.cpp BaseViewRow.cpp HeldRows.cpp BaseView.cpp ViewRegistry.cpp ViewGenerator.cpp)
