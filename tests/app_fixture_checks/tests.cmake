# The check modes' own code, beside the executable that runs them.
target_link_libraries(tests_app_fixture_checks PRIVATE tandril_checks)

# The fixture-endpoint check modes run the real executable against the
# standalone loopback chat server.
add_dependencies(tests_app_fixture_checks tandril tandril-chat-server)
target_compile_definitions(tests_app_fixture_checks PRIVATE TANDRIL_CHAT_SERVER="$<TARGET_FILE:tandril-chat-server>")
# The account-based checks (refine without a fixture, the live sample) run
# against the fake Codex runtime.
add_dependencies(tests_app_fixture_checks fake_codex)
