# The keychain tests look at the Secret Service directly; the recognition
# tests write HEIC files of their own.
target_link_libraries(tests_model PRIVATE PkgConfig::LIBSECRET PkgConfig::LIBHEIF)
