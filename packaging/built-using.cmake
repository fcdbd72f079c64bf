# The source packages whose code the static binary holds: the C library and the compiler's
# runtime (libc.a and libm.a; libstdc++.a, libgcc.a and libgcc_eh.a), each found where the
# compiler finds it and traced by dpkg to its binary package, then to that package's source
# and version. Sets ENCODE_BUILT_USING to "gcc-12 (= 12.2.0-14), glibc (= 2.36-9)", sorted,
# or to "" with a warning where dpkg does not know a library (a build off Debian).
set(ENCODE_BUILT_USING "")
find_program(DPKG_QUERY dpkg-query)
set(sources "")
foreach(library libc.a libm.a libstdc++.a libgcc.a libgcc_eh.a)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${library}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  # The compiler prints the bare name when it finds no such file.
  if(NOT IS_ABSOLUTE "${path}" OR NOT DPKG_QUERY)
    set(sources "")
    break()
  endif()
  file(REAL_PATH "${path}" path)
  execute_process(COMMAND ${DPKG_QUERY} -S "${path}" OUTPUT_VARIABLE owner
                  RESULT_VARIABLE failed ERROR_QUIET)
  # "libc6-dev:amd64: /usr/lib/x86_64-linux-gnu/libc.a"
  if(failed OR NOT owner MATCHES "^([^:, ]+(:[a-z0-9-]+)?): ")
    set(sources "")
    break()
  endif()
  execute_process(COMMAND ${DPKG_QUERY} -W "-f=\${source:Package} (= \${source:Version})"
                          ${CMAKE_MATCH_1}
                  OUTPUT_VARIABLE source RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT source MATCHES "^[a-z0-9][a-z0-9.+-]* \\(= [0-9A-Za-z.+~:-]+\\)$")
    set(sources "")
    break()
  endif()
  list(APPEND sources "${source}")
endforeach()
if(sources STREQUAL "")
  message(WARNING "dpkg does not say which packages gave the static libraries the binary is "
                  "linked with (${library}): the package will not say so (no Built-Using)")
else()
  list(REMOVE_DUPLICATES sources)
  list(SORT sources)
  list(JOIN sources ", " ENCODE_BUILT_USING)
  message(STATUS "The static binary holds code of ${ENCODE_BUILT_USING}")
endif()
