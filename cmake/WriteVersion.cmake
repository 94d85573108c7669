# Run by the build (cmake -P) with SOURCE_DIR, GIT, VERSION and OUTPUT_DIR: writes Version.cpp
# and the manual page with the version and the build in them.
set(CORVANE_VERSION "${VERSION}")
set(CORVANE_BUILD "")
# Only the source tree's own checkout counts, not one that merely contains it.
if(GIT AND EXISTS "${SOURCE_DIR}/.git")
  # --no-optional-locks: describing must not take the index lock from someone committing.
  execute_process(COMMAND "${GIT}" --no-optional-locks -C "${SOURCE_DIR}" describe --tags --always --dirty
                  OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(NOT failed)
    set(CORVANE_BUILD "${described}")
  endif()
endif()
if(CORVANE_BUILD)
  set(CORVANE_VERSION_TEXT "${CORVANE_VERSION} (build ${CORVANE_BUILD})")
else()
  set(CORVANE_VERSION_TEXT "${CORVANE_VERSION}")
endif()
configure_file("${SOURCE_DIR}/cmake/Version.cpp.in" "${OUTPUT_DIR}/Version.cpp" @ONLY)
# The source page carries a plain version so that it reads well with man -l as it stands; the
# built one names the build too.
file(READ "${SOURCE_DIR}/dist/man/CorvaneInput.1" page)
string(REGEX REPLACE "^(\\.TH [^\n]*\")Corvane [^\"]*\"" "\\1Corvane ${CORVANE_VERSION_TEXT}\"" page "${page}")
set(built "")
if(EXISTS "${OUTPUT_DIR}/CorvaneInput.1")
  file(READ "${OUTPUT_DIR}/CorvaneInput.1" built)
endif()
if(NOT page STREQUAL built)
  file(WRITE "${OUTPUT_DIR}/CorvaneInput.1" "${page}")
endif()
