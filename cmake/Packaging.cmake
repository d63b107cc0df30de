# The Debian package (scripts/package.sh): the installed tree under /usr, with
# the neural OCR models and what the window loads at run time that no linked
# library names.
include(GNUInstallDirs)

option(TANDRIL_INSTALL_OCR_MODELS "Install the neural OCR models from TANDRIL_OCR_MODELS with the program" OFF)
if(TANDRIL_INSTALL_OCR_MODELS)
  foreach(_model detect.onnx keys.txt)
    if(NOT EXISTS ${TANDRIL_OCR_MODELS}/${_model})
      message(FATAL_ERROR "${TANDRIL_OCR_MODELS}/${_model} is missing: run scripts/install-ocr-models.sh")
    endif()
  endforeach()
  # The installed program finds them beside its own data (ocr::modelFolder).
  install(DIRECTORY ${TANDRIL_OCR_MODELS}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tandril/ocr-models
          FILES_MATCHING PATTERN "*.onnx" PATTERN "keys.txt" PATTERN "source")
  install(FILES ${PROJECT_SOURCE_DIR}/dist/ocr-models/LICENSE ${PROJECT_SOURCE_DIR}/dist/ocr-models/NOTICE
          DESTINATION ${CMAKE_INSTALL_DATADIR}/tandril/ocr-models)
endif()

# Whose each part is, under which license, where Debian looks for it.
install(FILES ${PROJECT_SOURCE_DIR}/dist/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tandril)

# The version moves with every commit, so that the package built after one
# upgrades the installed copy; the program's own version (its About page)
# stays the project's.
include(${CMAKE_CURRENT_LIST_DIR}/PackageVersion.cmake)
tandril_package_version(${PROJECT_SOURCE_DIR} ${PROJECT_VERSION} TANDRIL_PACKAGE_VERSION)
message(STATUS "Package version: ${TANDRIL_PACKAGE_VERSION}")

# One entry for the build, dated by its commit so that two builds of one
# commit are the same package. The package is built from its own source tree
# (a native package), so its changelog is changelog.gz.
find_program(_git git)
if(_git AND TANDRIL_PACKAGE_VERSION MATCHES "\\+git[0-9]+\\.([0-9a-f]+)$")
  set(_commit ${CMAKE_MATCH_1})
  execute_process(COMMAND ${_git} -C ${PROJECT_SOURCE_DIR} log -1 --format=%aD HEAD OUTPUT_VARIABLE _changed
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  set(_entry "Built from commit ${_commit}.")
else()
  set(_entry "Built from a source tree outside git.")
endif()
if(NOT _changed)
  string(TIMESTAMP _changed "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
set(TANDRIL_PACKAGE_MAINTAINER "The Tandril authors <maintainers@tandril.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/dist/changelog @ONLY CONTENT
"tandril (${TANDRIL_PACKAGE_VERSION}) bookworm; urgency=medium

  * ${_entry}

 -- ${TANDRIL_PACKAGE_MAINTAINER}  ${_changed}
")
tandril_gzip(${CMAKE_BINARY_DIR}/dist/changelog ${CMAKE_BINARY_DIR}/dist/changelog.gz)
add_custom_target(tandril_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/dist/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/dist/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tandril)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tandril)
set(CPACK_PACKAGE_VERSION ${TANDRIL_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "The Tandril authors")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TANDRIL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relationship communication coach with a language model of your choice")
# The summary above is the description's first line; Debian wants the rest
# in lines that fit 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "Tandril keeps one consultation record per relationship: its profile, the\n"
    "reply style you like and the memories you confirmed. A language model you\n"
    "choose (a local one, an OpenAI-compatible service or Codex) coaches you\n"
    "through the situation and drafts the next message. Chat screenshots are\n"
    "read on the machine. The window speaks Chinese.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)

# The libraries the program and its modules link are found by dpkg-shlibdeps.
# Added to them: what is loaded by name or read as data at run time. A Chinese
# font (without one every label is boxes), Qt's Chinese translation, the X11
# and Wayland platform plugins, the image format plugins (WebP, TIFF), the
# Tesseract data the recogniser falls back on, and the certificates an HTTPS
# model service needs. (The SVG icon and image plugins the symbols are drawn
# with are in libqt6svg6, which the window links.)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "fonts-noto-cjk | fonts-wqy-microhei, qt6-translations-l10n, qt6-qpa-plugins, qt6-wayland, qt6-image-formats-plugins, tesseract-ocr-chi-sim, tesseract-ocr-chi-tra, tesseract-ocr-script-hans, tesseract-ocr-eng, ca-certificates")
# The keychain needs a Secret Service; a local model needs no key.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS gnome-keyring)

include(CPack)
