# The whole window, as the application builds it.
target_link_libraries(tests_ui_window PRIVATE tandril_app)

# The window suite drives the store and the settings sheet through their
# scripted seams.
target_link_libraries(tests_ui_window PRIVATE tandril_testsupport_ui)
# The settings sheet reads model lists from the loopback chat server.
target_link_libraries(tests_ui_window PRIVATE tandril_chat_server)
# A fast stream comes from the chat server as a process of its own.
add_dependencies(tests_ui_window tandril-chat-server)
target_compile_definitions(tests_ui_window PRIVATE TANDRIL_CHAT_SERVER="$<TARGET_FILE:tandril-chat-server>")
# The window on screens of several sizes: each under an X server whose panel
# the test announces through Xlib.
find_package(X11 REQUIRED)
target_link_libraries(tests_ui_window PRIVATE X11::X11)
# The window-manager test starts the real program, as a user does.
add_dependencies(tests_ui_window tandril)
