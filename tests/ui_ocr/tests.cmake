# Screenshots drawn with the GUI, read by the recogniser.
target_link_libraries(tests_ui_ocr PRIVATE tandril_model)
