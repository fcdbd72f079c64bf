# The man page, the changelog, the install rules and the Debian packages (cpack -G DEB in the
# build folder: encode, libencode1 and libencode-dev, one a component), from the top-level
# CMakeLists.txt: included there, so that what it makes lands in the top of the build
# folder. Needs ENCODE_VERSION, ENCODE_SETTINGS_SUFFIX, the encode target with encode_static
# set when it is linked statically, and the library's install rules (library/library.cmake).
# The man page shows the version. It and the changelog are installed compressed to the
# maximum, with no name or date in the gzip header, as Debian wants them.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog latest LIMIT_COUNT 1)
if(NOT latest MATCHES "^encode \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the first entry must be for version ${PROJECT_VERSION}")
endif()
# docs/encode.1 carries the project's version, so that it reads right where it stands
# (tests/manpage.sh checks it); a build with other settings names its own version in the
# copy it installs.
file(STRINGS docs/encode.1 page_header LIMIT_COUNT 1)
if(NOT page_header MATCHES "^\\.TH ENCODE 1 [0-9-]+ \"encode ([^\"]*)\" " OR
   NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "docs/encode.1: the header line must name version ${PROJECT_VERSION}")
endif()
file(READ docs/encode.1 page)
string(REPLACE "${page_header}" "" page_body "${page}")
string(REPLACE "\"encode ${PROJECT_VERSION}\"" "\"encode ${ENCODE_VERSION}\"" page_header
       "${page_header}")
file(WRITE ${CMAKE_BINARY_DIR}/encode.1.configured "${page_header}${page_body}")
configure_file(${CMAKE_BINARY_DIR}/encode.1.configured encode.1 COPYONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS docs/encode.1)
# The time stamps in the package: the date of the newest changelog entry (its trailer line,
# " -- NAME <MAIL>  DATE"), unless cpack's caller sets SOURCE_DATE_EPOCH. The same sources
# then give the same .deb, byte for byte, in any folder at any time.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog trailer REGEX "^ -- .+>  " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- .+>  " "" changelog_date "${trailer}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C date -u -d "${changelog_date}" +%s
                OUTPUT_VARIABLE CPACK_ENCODE_CHANGELOG_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed ERROR_QUIET)
if(failed OR NOT CPACK_ENCODE_CHANGELOG_EPOCH MATCHES "^[0-9]+$")
  message(WARNING "packaging/changelog: no date that date -d reads in the first entry's "
                  "trailer line (\"${trailer}\"): the package's time stamps will be those of "
                  "the build unless SOURCE_DATE_EPOCH is set")
  set(CPACK_ENCODE_CHANGELOG_EPOCH "")
endif()
# A build with other settings opens the changelog with an entry of its own for its version,
# one second newer than the newest entry (a new entry needs a new date), so the same
# settings always give the same changelog; its date is then the package's.
file(READ ${CMAKE_CURRENT_LIST_DIR}/changelog changelog)
if(NOT ENCODE_SETTINGS_SUFFIX STREQUAL "")
  if(NOT CPACK_ENCODE_CHANGELOG_EPOCH STREQUAL "")
    math(EXPR CPACK_ENCODE_CHANGELOG_EPOCH "${CPACK_ENCODE_CHANGELOG_EPOCH} + 1")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C
                            date -u -R -d @${CPACK_ENCODE_CHANGELOG_EPOCH}
                    OUTPUT_VARIABLE changelog_date OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX REPLACE ">  .*$" ">  ${changelog_date}" trailer "${trailer}")
  endif()
  set(changelog "encode (${ENCODE_VERSION}) unstable; urgency=medium

  * Built with other settings: writes other numbers than encode ${PROJECT_VERSION}.

${trailer}

${changelog}")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/changelog.configured "${changelog}")
configure_file(${CMAKE_BINARY_DIR}/changelog.configured changelog COPYONLY)
add_custom_command(OUTPUT encode.1.gz changelog.gz COMMAND gzip -9nkf encode.1 changelog
                   DEPENDS ${CMAKE_BINARY_DIR}/encode.1 ${CMAKE_BINARY_DIR}/changelog)
add_custom_target(compressed_docs ALL DEPENDS encode.1.gz changelog.gz)

include(GNUInstallDirs)
install(TARGETS encode RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
# A stripped install also drops the compilers' version strings, which nothing reads.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/encode\"
    COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT tool)
install(FILES ${CMAKE_BINARY_DIR}/encode.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT tool)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${CMAKE_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tool)
if(encode_static)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME encode COMPONENT tool)
endif()
# The library's packages carry the same changelog and a copyright of their own: they hold
# the encoder's code alone (the shared library loads the C and C++ runtimes).
set(library_runtime_package libencode${PROJECT_VERSION_MAJOR})
foreach(package ${library_runtime_package}:runtime libencode-dev:development)
  string(REPLACE ":" ";" package "${package}")
  list(GET package 0 name)
  list(GET package 1 component)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/library-copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name}
          RENAME copyright COMPONENT ${component})
  install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name}
          COMPONENT ${component})
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/library-lintian-overrides.in library-lintian-overrides
               @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/library-lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${library_runtime_package}
        COMPONENT runtime)

# The Debian packages, from the install rules above, one a component: cpack -G DEB in the
# build folder. Each package's description opens with its own summary line (cpack-config.cmake
# drops the project's, which CPack would put before every one).
set(CPACK_PACKAGE_CONTACT "The encode developers <encode@example.org>")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool runtime development)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME encode)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${library_runtime_package})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libencode-dev)
set(CPACK_DEBIAN_PACKAGE_SOURCE encode)
set(CPACK_COMPONENT_TOOL_DESCRIPTION "${PROJECT_DESCRIPTION}
encode FILE [KEY] reads a text file of any size, encodes it with a keyed
group cipher and writes the result beside it: a plain-text file of lowercase
hex numbers named after the input, with the suffix .dnc. The output replaces
an old one only once it is whole and on disk. The tool only encodes.")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "keyed encoder of text into lowercase hex numbers (library)
libencode encodes a text under a mask key into the encoded format of the
encode tool, byte for byte: whole, or piece by piece for a text of any
length. This package holds the shared library.")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "keyed encoder of text into lowercase hex numbers (development files)
libencode encodes a text under a mask key into the encoded format of the
encode tool, byte for byte: whole, or piece by piece for a text of any
length. This package holds the C header, the static library, the
pkg-config file and the CMake package (find_package(encode)).")
set(CPACK_PACKAGE_VERSION "${ENCODE_VERSION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The shared library's dependencies come from dpkg-shlibdeps, run by cpack-config.cmake (CPack's
# own run of it would also add maintainer scripts that call ldconfig, which Debian leaves to a
# trigger); its symbols file and shlibs (which dpkg-shlibdeps reads in a program built
# against it) and the trigger that runs ldconfig come from packaging/, written as
# dh_makeshlibs writes them.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS OFF)
set(CPACK_ENCODE_LIBRARY ${CMAKE_BINARY_DIR}/libencode.so.${PROJECT_VERSION})
set(CPACK_ENCODE_SHLIBDEPS_FOLDER ${CMAKE_BINARY_DIR}/shlibdeps)
configure_file(${CMAKE_CURRENT_LIST_DIR}/${library_runtime_package}.symbols
               debian-runtime/symbols COPYONLY)
file(WRITE ${CMAKE_BINARY_DIR}/debian-runtime/shlibs.configured
     "libencode ${PROJECT_VERSION_MAJOR} ${library_runtime_package} (>= ${PROJECT_VERSION})\n")
configure_file(${CMAKE_BINARY_DIR}/debian-runtime/shlibs.configured debian-runtime/shlibs
               COPYONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/library-triggers debian-runtime/triggers COPYONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian-runtime/symbols
    ${CMAKE_BINARY_DIR}/debian-runtime/shlibs ${CMAKE_BINARY_DIR}/debian-runtime/triggers)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${library_runtime_package} (= ${ENCODE_VERSION})")
# A static binary needs nothing: dpkg-shlibdeps is run only for a dynamic one. It holds code
# of the C library and the compiler's runtime, which Built-Using names with their versions
# (the field Debian gives to a license that asks for the sources, as the C library's does
# for a static link; the lintian of Debian 12 does not know Static-Built-Using). CPack has no
# variable for the field: it writes each value as given, so the field is put on a line of
# its own after Section.
if(encode_static)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_ENCODE_STATIC ON)
  include(${CMAKE_CURRENT_LIST_DIR}/built-using.cmake)
  if(NOT ENCODE_BUILT_USING STREQUAL "")
    string(APPEND CPACK_DEBIAN_TOOL_PACKAGE_SECTION "\nBuilt-Using: ${ENCODE_BUILT_USING}")
  endif()
else()
  set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/dir-modes.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-config.cmake)
include(CPack)
