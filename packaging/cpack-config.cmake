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
