# The check modes run the real executable.
add_dependencies(tests_app tandril)

# Check modes that need no fixture run the real executable headless. Under
# the sanitizers the summary of suppressions used stays off the output.
add_test(NAME check.composer COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
  --modify LSAN_OPTIONS=path_list_append:print_suppressions=0 $<TARGET_FILE:tandril> --composer-check)
set_tests_properties(check.composer PROPERTIES
  PASS_REGULAR_EXPRESSION "^PASS: Return send, Shift-Return newline, keypad Enter, repeat/disabled guard, marked-text protection\\.\n$"
  TIMEOUT 120)

# --self-check runs against the fake Codex runtime.
add_dependencies(tests_app fake_codex)
