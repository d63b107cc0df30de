# The install test lays out a temporary prefix with the real install rules.
target_compile_definitions(tests_install PRIVATE TANDRIL_CMAKE_COMMAND="${CMAKE_COMMAND}")
add_dependencies(tests_install tandril_icons)
