# The window suite drives the store and the settings sheet through their
# scripted seams.
target_link_libraries(tests_ui_window PRIVATE tandril_testsupport_ui)
# The settings sheet reads model lists from the loopback chat server.
target_link_libraries(tests_ui_window PRIVATE tandril_chat_server)
