# The engine's end-to-end tests talk to the loopback chat server, in process
# and as the standalone program.
target_link_libraries(tests_model PRIVATE tandril_chat_server)
add_dependencies(tests_model tandril-chat-server)
target_compile_definitions(tests_model PRIVATE TANDRIL_CHAT_SERVER="$<TARGET_FILE:tandril-chat-server>")

# The keychain tests look at the Secret Service directly; the recognition
# tests write HEIC files of their own.
target_link_libraries(tests_model PRIVATE PkgConfig::LIBSECRET PkgConfig::LIBHEIF)

# The Codex service tests start the fake runtime as `codex` from its own folder.
add_dependencies(tests_model fake_codex)

# The engine in a child process per set of proxy variables, and the proxy
# it is sent through.
add_executable(tandril-engine-client ${CMAKE_CURRENT_LIST_DIR}/engine-client/main.cpp)
target_link_libraries(tandril-engine-client PRIVATE tandril_model)
target_compile_definitions(tandril-engine-client PRIVATE TANDRIL_BUILD_FOLDER="${CMAKE_BINARY_DIR}")
add_dependencies(tests_model tandril-engine-client)
target_compile_definitions(tests_model PRIVATE TANDRIL_ENGINE_CLIENT="$<TARGET_FILE:tandril-engine-client>")
target_link_libraries(tests_model PRIVATE tandril_tunnel_proxy)
