# The install rules lay out the whole program; the tests read its launcher.
add_dependencies(tests_install tandril)
target_link_libraries(tests_install PRIVATE tandril_app)

# The install test lays out a temporary prefix with the real install rules.
target_compile_definitions(tests_install PRIVATE TANDRIL_CMAKE_COMMAND="${CMAKE_COMMAND}")
add_dependencies(tests_install tandril_icons)
# The installed program reads a screenshot with the installed recogniser
# module, through the self-check and the fake Codex runtime.
target_compile_definitions(tests_install PRIVATE TANDRIL_INSTALL_LIBDIR="${CMAKE_INSTALL_LIBDIR}"
  TANDRIL_OCR_MODELS="${TANDRIL_OCR_MODELS}")
add_dependencies(tests_install fake_codex)

# The Debian package, built by scripts/package.sh in an optimised build of the
# program alone, unpacked and started: one CTest, so it is built once. Its
# high cost starts it first, beside the other suites.
add_executable(tests_package ${d}/package/PackageTest.cpp ${CMAKE_CURRENT_SOURCE_DIR}/support/main_core.cpp)
target_link_libraries(tests_package PRIVATE tandril_testsupport)
set(_package_libdir usr/lib)
if(EXISTS /etc/debian_version AND CMAKE_LIBRARY_ARCHITECTURE)
  set(_package_libdir usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()
target_compile_definitions(tests_package PRIVATE TANDRIL_BUILD_FOLDER="${CMAKE_BINARY_DIR}"
  TANDRIL_PACKAGE_LIBDIR="${_package_libdir}" TANDRIL_OCR_MODELS="${TANDRIL_OCR_MODELS}")
add_dependencies(tests_package fake_codex)
add_test(NAME package COMMAND tests_package)
set_tests_properties(package PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen TIMEOUT 2400 COST 100000 LABELS install)
# The window's icon is read from an X server of the test's own.
find_package(X11 REQUIRED)
target_link_libraries(tests_package PRIVATE X11::X11)
