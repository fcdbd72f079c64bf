# libencode: the encoder for other programs (include/encode/svcencode.h), shared
# (libencode.so.MAJOR, exporting only the header's functions through encode.map) and static
# (libencode.a), both made of the encoder's objects, the very ones the tool is linked with;
# its install rules, its pkg-config file and its CMake package. Included from the top-level
# CMakeLists.txt once the encoder target exists.
# Where the compiler names an architecture (Debian's multiarch triplet), the library goes in
# its folder below the prefix, as the packages want it and as the linker, pkg-config and
# find_package look in /usr/local too; CMAKE_INSTALL_LIBDIR given on the command line wins.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
      "Object code libraries (lib/ARCHITECTURE where the compiler names one)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(library_map ${CMAKE_CURRENT_LIST_DIR}/encode.map)
add_library(libencode SHARED $<TARGET_OBJECTS:encoder>)
set_target_properties(libencode PROPERTIES OUTPUT_NAME encode EXPORT_NAME encode
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR} LINK_DEPENDS ${library_map})
# Every symbol resolved at the link, bound at the load and its tables read-only after it;
# the C++ runtime only where a symbol needs it.
target_link_options(libencode PRIVATE -Wl,--version-script=${library_map} -Wl,--as-needed
                    -Wl,-z,relro -Wl,-z,now)
if(NOT ENCODE_SANITIZE AND NOT ENCODE_FUZZ)
  target_link_options(libencode PRIVATE -Wl,--no-undefined)
endif()

# The archive holds one object: the encoder's objects linked together, every symbol the
# header does not declare made local, so that a program linked with it meets none of the
# library's inner names (the kernels' tables, the power tables), as with the shared library.
add_custom_command(OUTPUT libencode.o
  COMMAND ${CMAKE_LINKER} -r -o libencode.o $<TARGET_OBJECTS:encoder>
  COMMAND ${CMAKE_OBJCOPY} --localize-hidden libencode.o
  DEPENDS encoder $<TARGET_OBJECTS:encoder> COMMAND_EXPAND_LISTS VERBATIM)
add_library(libencodestatic STATIC ${CMAKE_CURRENT_BINARY_DIR}/libencode.o)
set_target_properties(libencodestatic PROPERTIES OUTPUT_NAME encode EXPORT_NAME static
                      LINKER_LANGUAGE CXX)
# A C program linked with the archive needs what the encoder's C++ takes from its runtime
# (the guard of a static initialised once) and fmod.
target_link_libraries(libencodestatic INTERFACE stdc++ m)

foreach(library libencode libencodestatic)
  target_include_directories(${library} INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
endforeach()

# What is installed: the shared library alone is the runtime (libencode1); the header, the
# archive, the link name libencode.so and the two ways to find them are for development
# (libencode-dev).
install(TARGETS libencode EXPORT encodetargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(TARGETS libencodestatic EXPORT encodetargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
# A stripped install also drops the compilers' version strings, which nothing reads, and
# strips the archive's debugging sections (install(TARGETS) strips only shared libraries and
# programs), each in the component that holds it.
set(library_installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
    \"${library_installed}/libencode.so.${PROJECT_VERSION}\" COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT runtime)
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --enable-deterministic-archives
    --remove-section=.comment \"${library_installed}/libencode.a\" COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/encode/svcencode.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/encode COMPONENT development)

# The CMake package, found wherever the prefix is moved: its files name every path from
# their own folder.
set(library_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/encode)
install(EXPORT encodetargets NAMESPACE encode:: FILE encodeTargets.cmake
        DESTINATION ${library_cmakedir} COMPONENT development)
configure_file(${CMAKE_CURRENT_LIST_DIR}/encodeConfig.cmake.in encodeConfig.cmake COPYONLY)
write_basic_package_version_file(encodeConfigVersion.cmake VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/encodeConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/encodeConfigVersion.cmake
        DESTINATION ${library_cmakedir} COMPONENT development)

# The pkg-config file, likewise: its prefix is found from its own folder (${pcfiledir}),
# up as many levels as the library folder lies below the prefix, so that it holds in a
# package installed under /usr as in any prefix given to cmake --install.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(pc_prefix "${CMAKE_INSTALL_PREFIX}")
  set(pc_libdir "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(pc_includedir "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  set(pc_prefix "\${pcfiledir}/..")
  string(REGEX MATCHALL "[^/]+" levels "${CMAKE_INSTALL_LIBDIR}")
  foreach(level IN LISTS levels)
    string(APPEND pc_prefix "/..")
  endforeach()
  set(pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/encode.pc.in encode.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/encode.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
