# The upgrade tests build older databases by hand.
find_package(SQLite3 REQUIRED)
target_link_libraries(tests_archive PRIVATE SQLite::SQLite3)
