# The store tests drive the store through its scripted seams.
target_link_libraries(tests_store PRIVATE tandril_testsupport_store)
# One test reads the account through the fake Codex runtime.
add_dependencies(tests_store fake_codex)
