# The window suite drives the store through the store suite's scripted seams.
target_sources(tests_ui_window PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/store/StoreTestSupport.h)
