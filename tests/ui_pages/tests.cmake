# The pages and panels.
target_link_libraries(tests_ui_pages PRIVATE tandril_ui)

# The page tests drive the store through its scripted seams.
target_link_libraries(tests_ui_pages PRIVATE tandril_testsupport_store)
