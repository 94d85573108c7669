# macOS: the frameworks, the helper as an application bundle carrying its entitlements, and
# signing. The deployment target (14.0) is set before project() in the top CMakeLists.txt.
#
# Signing (both or neither):
#   CORVANE_CODESIGN_IDENTITY     a codesign identity, e.g. "Developer ID Application: NAME (TEAMID)"
#   CORVANE_PROVISIONING_PROFILE  the .provisionprofile that grants the DriverKit user-client entitlement
# Optional:
#   CORVANE_TEAM_ID               the profile's team; read from the profile when empty
#   CORVANE_BUNDLE_ID             the helper's bundle identifier (the profile's App ID)
#   CORVANE_DRIVER_BUNDLE_ID      the input driver's bundle identifier, named by the entitlement
# Without them the bundle is left unsigned: it runs, and macOS refuses it the driver (`refused`).

set(CORVANE_BUNDLE_ID "com.corvane.input-helper" CACHE STRING "Bundle identifier of the helper")
set(CORVANE_DRIVER_BUNDLE_ID "com.corvane.input-driver" CACHE STRING
    "Bundle identifier of the input driver the helper may open (the entitlement's value)")
set(CORVANE_CODESIGN_IDENTITY "" CACHE STRING "codesign identity; empty leaves the bundle unsigned")
set(CORVANE_PROVISIONING_PROFILE "" CACHE FILEPATH
    "Provisioning profile granting com.apple.developer.driverkit.userclient-access")
set(CORVANE_TEAM_ID "" CACHE STRING "Team identifier of the profile; read from the profile when empty")

foreach(library corvane corvane_cli)
  if(TARGET ${library})
    target_link_libraries(${library} PUBLIC "-framework IOKit" "-framework CoreFoundation")
  endif()
endforeach()

# The bundle: CorvaneInput.app/Contents/MacOS/CorvaneInput. A bare executable cannot hold a
# provisioning profile, and the entitlement is honoured only with one.
set_target_properties(CorvaneInput PROPERTIES
  MACOSX_BUNDLE TRUE
  MACOSX_BUNDLE_INFO_PLIST ${CMAKE_CURRENT_SOURCE_DIR}/dist/macos/Info.plist.in
  MACOSX_BUNDLE_GUI_IDENTIFIER ${CORVANE_BUNDLE_ID}
  MACOSX_BUNDLE_BUNDLE_NAME CorvaneInput
  MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION}
  MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION}
  # Installing must not rewrite the executable: that would break its signature.
  BUILD_WITH_INSTALL_RPATH ON)

# The same command line on both systems (and the tests' path): build/CorvaneInput.
add_custom_command(TARGET CorvaneInput POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E create_symlink CorvaneInput.app/Contents/MacOS/CorvaneInput
          ${CMAKE_CURRENT_BINARY_DIR}/CorvaneInput
  VERBATIM)

if(CORVANE_CODESIGN_IDENTITY OR CORVANE_PROVISIONING_PROFILE)
  if(NOT CORVANE_CODESIGN_IDENTITY OR NOT CORVANE_PROVISIONING_PROFILE)
    message(FATAL_ERROR "Signing needs both CORVANE_CODESIGN_IDENTITY and CORVANE_PROVISIONING_PROFILE: "
                        "the driver entitlement is honoured only with the profile that grants it.")
  endif()
  if(NOT EXISTS "${CORVANE_PROVISIONING_PROFILE}")
    message(FATAL_ERROR "No provisioning profile at ${CORVANE_PROVISIONING_PROFILE}")
  endif()
  if(NOT CORVANE_TEAM_ID)
    execute_process(COMMAND security cms -D -i "${CORVANE_PROVISIONING_PROFILE}"
                    OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/profile.plist RESULT_VARIABLE decoded)
    execute_process(COMMAND /usr/libexec/PlistBuddy -c "Print :TeamIdentifier:0" ${CMAKE_CURRENT_BINARY_DIR}/profile.plist
                    OUTPUT_VARIABLE team OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE read)
    if(NOT decoded EQUAL 0 OR NOT read EQUAL 0 OR NOT team)
      message(FATAL_ERROR "Cannot read the team from ${CORVANE_PROVISIONING_PROFILE}; set CORVANE_TEAM_ID")
    endif()
    set(CORVANE_TEAM_ID "${team}" CACHE STRING "Team identifier of the profile; read from the profile when empty" FORCE)
  endif()
  # Opening the input driver's control user client needs the DriverKit user-client access
  # entitlement naming the driver. Apple grants it only through a provisioning profile, whose
  # application and team identifiers the signature must repeat. The file is plain XML with no
  # comment, as Apple asks of an entitlements property list; what it holds is explained here.
  set(CORVANE_ENTITLEMENTS ${CMAKE_CURRENT_BINARY_DIR}/CorvaneInput.entitlements)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/dist/macos/CorvaneInput.entitlements.in ${CORVANE_ENTITLEMENTS} @ONLY)
  # Hardened runtime, the profile inside the bundle, then the signature over both.
  add_custom_command(TARGET CorvaneInput POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy "${CORVANE_PROVISIONING_PROFILE}"
            $<TARGET_BUNDLE_CONTENT_DIR:CorvaneInput>/embedded.provisionprofile
    COMMAND codesign --force --options runtime --timestamp --entitlements ${CORVANE_ENTITLEMENTS}
            --sign "${CORVANE_CODESIGN_IDENTITY}" $<TARGET_BUNDLE_DIR:CorvaneInput>
    COMMAND codesign --verify --strict $<TARGET_BUNDLE_DIR:CorvaneInput>
    VERBATIM)
endif()
