# The store tests drive the store through its scripted seams.
target_link_libraries(tests_store PRIVATE tandril_testsupport_store)
