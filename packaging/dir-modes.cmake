# Run by CPack on its staging folder, before it packs: mkdir honours the umask, so the
# folders staged there are given the mode Debian wants whatever the umask of the build.
file(CHMOD_RECURSE "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
