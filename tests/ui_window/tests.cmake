# The window suite drives the store through the store suite's scripted seams.
target_sources(tests_ui_window PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/store/StoreTestSupport.h)
# The settings sheet reads model lists from the loopback chat server.
target_link_libraries(tests_ui_window PRIVATE tandril_chat_server)
