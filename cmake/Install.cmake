# Installation and packaging: the helper and its tools, the manual page, shell completions and
# the per-user service definitions for launchd and systemd.
include(GNUInstallDirs)

set(CORVANE_DIST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/dist)
set(CORVANE_LAUNCHD_LABEL com.corvane.input-helper)

foreach(target CorvaneInput corvane-virtual-driver corvane-bridge-sim corvane-setup)
  if(TARGET ${target})
    # On macOS the helper is a bundle (cmake/MacOS.cmake), kept whole under libexec.
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} BUNDLE DESTINATION ${CMAKE_INSTALL_LIBEXECDIR})
  endif()
endforeach()

# The page as the build wrote it, with the version in it (cmake/Version.cmake).
install(FILES ${CORVANE_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The tools' READMEs keep the places the main README's links expect.
foreach(tool virtual-driver bridge-sim setup-app linux-iokit)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/tools/${tool}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/tools/${tool})
endforeach()
# And every other page those READMEs link to, so that no installed link points nowhere.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/tools/virtual-driver/PROTOCOL.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/tools/virtual-driver)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/BENCHMARKS.md ${CMAKE_CURRENT_SOURCE_DIR}/RELIABILITY.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/fuzz)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/analyze-stalls.png ${CMAKE_CURRENT_SOURCE_DIR}/docs/ARCHITECTURE.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(FILES ${CORVANE_DIST_DIR}/completions/CorvaneInput.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME CorvaneInput)
install(FILES ${CORVANE_DIST_DIR}/completions/_CorvaneInput DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
# udev reads lib/udev/rules.d below /usr only, whatever the prefix; a package installs to /usr.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  install(FILES ${CORVANE_DIST_DIR}/udev/70-corvane-input.rules DESTINATION lib/udev/rules.d)
endif()

# The service definitions name the helper by its absolute installed path, so they are filled in
# when installing: `cmake --install --prefix DIR` then points them at DIR as well.
# On macOS the agent runs the executable inside the bundle, whose signature and profile are what
# macOS checks, and bin/CorvaneInput is a link to it for the command line.
if(APPLE)
  set(CORVANE_HELPER_IN_PREFIX "${CMAKE_INSTALL_LIBEXECDIR}/CorvaneInput.app/Contents/MacOS/CorvaneInput")
else()
  set(CORVANE_HELPER_IN_PREFIX "${CMAKE_INSTALL_BINDIR}/CorvaneInput")
endif()
if(IS_ABSOLUTE "${CORVANE_HELPER_IN_PREFIX}")
  set(CORVANE_HELPER_AT_INSTALL "${CORVANE_HELPER_IN_PREFIX}")
else()
  set(CORVANE_HELPER_AT_INSTALL "\${CMAKE_INSTALL_PREFIX}/${CORVANE_HELPER_IN_PREFIX}")
endif()
if(APPLE)
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    file(CREATE_LINK \"${CORVANE_HELPER_AT_INSTALL}\"
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/CorvaneInput\" SYMBOLIC)
  ")
endif()
set(CORVANE_SERVICE_BUILD_DIR ${CMAKE_CURRENT_BINARY_DIR}/dist)
# share/systemd/user rather than lib/systemd/user: the user manager searches it for /usr,
# /usr/local and ~/.local alike (through XDG_DATA_DIRS and XDG_DATA_HOME).
install(CODE "
  set(CORVANE_HELPER \"${CORVANE_HELPER_AT_INSTALL}\")
  set(CORVANE_LAUNCHD_LABEL \"${CORVANE_LAUNCHD_LABEL}\")
  configure_file(\"${CORVANE_DIST_DIR}/systemd/corvane-input.service.in\"
                 \"${CORVANE_SERVICE_BUILD_DIR}/corvane-input.service\" @ONLY)
  configure_file(\"${CORVANE_DIST_DIR}/launchd/${CORVANE_LAUNCHD_LABEL}.plist.in\"
                 \"${CORVANE_SERVICE_BUILD_DIR}/${CORVANE_LAUNCHD_LABEL}.plist\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/systemd/user\" TYPE FILE
       FILES \"${CORVANE_SERVICE_BUILD_DIR}/corvane-input.service\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/CorvaneInput/launchd\" TYPE FILE
       FILES \"${CORVANE_SERVICE_BUILD_DIR}/${CORVANE_LAUNCHD_LABEL}.plist\")
")

# Packages. Installing through DESTDIR keeps the real prefix in CMAKE_INSTALL_PREFIX while
# packing, so the service definitions inside a package name the path it installs to.
set(CPACK_PACKAGE_NAME corvane-input)
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_CONTACT "Corvane <support@corvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Forwards the Corvane bridge's Magic Trackpad and Magic Mouse reports to the Corvane input driver")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Stripping would break the signature of the macOS bundle.
if(NOT APPLE)
  set(CPACK_STRIP_FILES ON)
endif()
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_GENERATOR TGZ)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "lsof")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
include(CPack)

# The install check as a test, without building or packaging: it installs what the build holds
# to a temporary prefix. Testing is enabled only after this file, hence the deferred call.
function(corvane_install_test)
  find_program(CORVANE_MAN man)
  find_program(CORVANE_XMLLINT xmllint)
  if(BUILD_TESTING AND CORVANE_MAN AND CORVANE_XMLLINT)
    add_test(NAME install_check
             COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-install.sh --build-dir ${CMAKE_BINARY_DIR} --no-build --no-package)
    set_tests_properties(install_check PROPERTIES LABELS install TIMEOUT 120)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL corvane_install_test)
