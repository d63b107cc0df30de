# One interface target carries the language level, the warnings and Qt's safety macros.
add_library(tandril_options INTERFACE)
target_compile_features(tandril_options INTERFACE cxx_std_20)
target_compile_options(tandril_options INTERFACE -Wall -Wextra -fcoroutines)
# Only our own targets link tandril_options (the two that stand outside it add
# -Werror themselves), and imported targets' headers come in as system
# headers, so third-party warnings never fail the build.
option(TANDRIL_WERROR "Treat warnings in Tandril's own code as errors" OFF)
if(TANDRIL_WERROR)
  target_compile_options(tandril_options INTERFACE -Werror)
endif()
target_compile_definitions(tandril_options INTERFACE
  QT_NO_CAST_FROM_ASCII QT_NO_CAST_FROM_BYTEARRAY QT_NO_URL_CAST_FROM_STRING
  QT_USE_QSTRINGBUILDER QT_NO_KEYWORDS)
option(TANDRIL_THREAD_SANITIZE "Build with ThreadSanitizer" OFF)
if(TANDRIL_SANITIZE AND TANDRIL_THREAD_SANITIZE)
  message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
endif()
if(TANDRIL_THREAD_SANITIZE)
  target_compile_options(tandril_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(tandril_options INTERFACE -fsanitize=thread)
endif()
if(TANDRIL_SANITIZE)
  target_compile_options(tandril_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(tandril_options INTERFACE -fsanitize=address,undefined)
endif()
