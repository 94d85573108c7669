# The version every program and the manual page carry: the project's version and, when built
# from a git checkout, the build as `git describe` names it. Worked out at every build rather
# than at configure time, so a new commit shows without reconfiguring; the files are rewritten
# only when they change, so an unchanged build rebuilds nothing. A tree that is no checkout
# (an unpacked source archive) builds with the version alone.
find_package(Git QUIET)
set(CORVANE_VERSION_DIR ${CMAKE_BINARY_DIR}/version)
set(CORVANE_MANPAGE ${CORVANE_VERSION_DIR}/CorvaneInput.1)
add_custom_target(corvane_version_info
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DGIT=${GIT_EXECUTABLE}
          -DVERSION=${PROJECT_VERSION} -DOUTPUT_DIR=${CORVANE_VERSION_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/WriteVersion.cmake
  BYPRODUCTS ${CORVANE_VERSION_DIR}/Version.cpp ${CORVANE_MANPAGE}
  COMMENT "Version and build for the programs and the manual page"
  VERBATIM)
add_library(corvane_version STATIC ${CORVANE_VERSION_DIR}/Version.cpp)
add_dependencies(corvane_version corvane_version_info)
target_include_directories(corvane_version PUBLIC src)
