# The store's files are scanned.
target_link_libraries(tests_privacy PRIVATE tandril_store)

# The scan drives the store against the in-process loopback chat server.
target_link_libraries(tests_privacy PRIVATE tandril_chat_server)
# The store's seams are the scripted ones, but for the engine.
target_link_libraries(tests_privacy PRIVATE tandril_testsupport_store)
