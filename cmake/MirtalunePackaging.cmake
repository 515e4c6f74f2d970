# Installs the shared library, its public headers, a CMake package (Mirtalune::Mirtalune) and
# a pkg-config file. The static twin used by white-box tests stays in the build tree.

include(CMakePackageConfigHelpers)

set(MIRTALUNE_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Mirtalune)

install(TARGETS mirtalune
    EXPORT MirtaluneTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
)

# Private headers live beside the sources, so every header in include/ is public.
file(GLOB MIRTALUNE_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
install(FILES ${MIRTALUNE_PUBLIC_HEADERS}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mirtalune
    COMPONENT Development
)

install(EXPORT MirtaluneTargets
    NAMESPACE Mirtalune::
    DESTINATION ${MIRTALUNE_CMAKE_INSTALL_DIR}
    COMPONENT Development
)

configure_package_config_file(
    ${CMAKE_CURRENT_LIST_DIR}/MirtaluneConfig.cmake.in
    ${PROJECT_BINARY_DIR}/MirtaluneConfig.cmake
    INSTALL_DESTINATION ${MIRTALUNE_CMAKE_INSTALL_DIR}
)
# Compatible within one major version, as the library's SOVERSION is.
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/MirtaluneConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion
)
install(FILES
    ${PROJECT_BINARY_DIR}/MirtaluneConfig.cmake
    ${PROJECT_BINARY_DIR}/MirtaluneConfigVersion.cmake
    DESTINATION ${MIRTALUNE_CMAKE_INSTALL_DIR}
    COMPONENT Development
)

# The .pc file finds its prefix from its own location, so an install with --prefix (or a
# moved tree) stays usable.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(MIRTALUNE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(MIRTALUNE_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
    set(MIRTALUNE_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
    file(RELATIVE_PATH MIRTALUNE_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
    string(REGEX REPLACE "/$" "" MIRTALUNE_PC_UP "${MIRTALUNE_PC_UP}")
    set(MIRTALUNE_PC_PREFIX "\${pcfiledir}/${MIRTALUNE_PC_UP}")
    set(MIRTALUNE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    set(MIRTALUNE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/mirtalune.pc.in ${PROJECT_BINARY_DIR}/mirtalune.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/mirtalune.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT Development
)
