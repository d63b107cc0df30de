# The scan drives the store against the in-process loopback chat server.
target_link_libraries(tests_privacy PRIVATE tandril_chat_server)
