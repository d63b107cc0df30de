# The keychain tests look at the Secret Service directly.
target_link_libraries(tests_model PRIVATE PkgConfig::LIBSECRET)
