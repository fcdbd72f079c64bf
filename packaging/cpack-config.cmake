# Read by cpack before it packs (CPACK_PROJECT_CONFIG_FILE). Every time stamp in the package,
# of the archive members and of the files in them, is SOURCE_DATE_EPOCH: the caller's, or
# else the date of the newest changelog entry, found when the build was configured.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "" AND NOT CPACK_ENCODE_CHANGELOG_EPOCH STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_ENCODE_CHANGELOG_EPOCH}")
endif()
# CPack's DEB generator notes that the package will have no dependencies: the answer, first.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_ENCODE_STATIC)
  message(STATUS "encode is linked statically: its package needs nothing, so it has no "
                 "Depends, as CPack's note below says")
endif()
# Each package's description opens with its own summary line: the project's, which CPack
# puts before every component's description, is left out.
if(CPACK_DEB_COMPONENT_INSTALL)
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
# The shared library's package depends on what dpkg-shlibdeps finds it needs (the C library,
# the C++ runtime), asked here, in a folder of its own with the control file it reads.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_ENCODE_LIBRARY STREQUAL "")
  file(WRITE "${CPACK_ENCODE_SHLIBDEPS_FOLDER}/debian/control"
       "Source: encode\n\nPackage: ${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}\nArchitecture: any\n")
  execute_process(COMMAND dpkg-shlibdeps -O "-e${CPACK_ENCODE_LIBRARY}"
                  WORKING_DIRECTORY "${CPACK_ENCODE_SHLIBDEPS_FOLDER}"
                  OUTPUT_VARIABLE depends OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_VARIABLE why)
  if(failed OR NOT depends MATCHES "^shlibs:Depends=(.+)$")
    message(FATAL_ERROR "dpkg-shlibdeps gives no dependencies of ${CPACK_ENCODE_LIBRARY}: ${why}")
  endif()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()
