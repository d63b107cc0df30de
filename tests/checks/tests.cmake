# The engine check draws its text-recognition fixture with a font, which
# needs a GUI application: run this suite on the offscreen platform.
get_target_property(_checks_sources tests_checks SOURCES)
list(TRANSFORM _checks_sources REPLACE "main_core\\.cpp$" "main_gui.cpp")
set_target_properties(tests_checks PROPERTIES SOURCES "${_checks_sources}")
target_link_libraries(tests_checks PRIVATE Qt6::Widgets)
# The Codex stage runs against the fake runtime.
add_dependencies(tests_checks fake_codex)
