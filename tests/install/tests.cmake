# The install test lays out a temporary prefix with the real install rules.
target_compile_definitions(tests_install PRIVATE TANDRIL_CMAKE_COMMAND="${CMAKE_COMMAND}")
add_dependencies(tests_install tandril_icons)
# The installed program reads a screenshot with the installed recogniser
# module, through the self-check and the fake Codex runtime.
target_compile_definitions(tests_install PRIVATE TANDRIL_INSTALL_LIBDIR="${CMAKE_INSTALL_LIBDIR}")
add_dependencies(tests_install fake_codex)
