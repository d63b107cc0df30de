# The widgets, and the composer's own check.
target_link_libraries(tests_ui_base PRIVATE tandril_checks)
