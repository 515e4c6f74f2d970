# Installs the shared library, its public headers, a CMake package (Mirtalune::Mirtalune, or
# MirtaluneQt6::Mirtalune for the Qt 6 build) and a pkg-config file. Every installed name of the
# Qt 6 build differs from the Qt 5 build's, so both fit in one prefix. The static twin used by
# white-box tests stays in the build tree.

include(CMakePackageConfigHelpers)

set(MIRTALUNE_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${MIRTALUNE_PACKAGE_NAME})
set(MIRTALUNE_QT_VERSION ${${MIRTALUNE_QT}_VERSION_MAJOR}.${${MIRTALUNE_QT}_VERSION_MINOR})

install(TARGETS mirtalune
    EXPORT ${MIRTALUNE_PACKAGE_NAME}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
)

# Private headers live beside the sources, so every header in include/ is public.
file(GLOB MIRTALUNE_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/*.h)
install(FILES ${MIRTALUNE_PUBLIC_HEADERS}
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${MIRTALUNE_BASE_NAME}
    COMPONENT Development
)

install(EXPORT ${MIRTALUNE_PACKAGE_NAME}Targets
    NAMESPACE ${MIRTALUNE_PACKAGE_NAME}::
    DESTINATION ${MIRTALUNE_CMAKE_INSTALL_DIR}
    COMPONENT Development
)

configure_package_config_file(
    ${CMAKE_CURRENT_LIST_DIR}/MirtaluneConfig.cmake.in
    ${PROJECT_BINARY_DIR}/${MIRTALUNE_PACKAGE_NAME}Config.cmake
    INSTALL_DESTINATION ${MIRTALUNE_CMAKE_INSTALL_DIR}
)
# Compatible within one major version, as the library's SOVERSION is.
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/${MIRTALUNE_PACKAGE_NAME}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion
)
install(FILES
    ${PROJECT_BINARY_DIR}/${MIRTALUNE_PACKAGE_NAME}Config.cmake
    ${PROJECT_BINARY_DIR}/${MIRTALUNE_PACKAGE_NAME}ConfigVersion.cmake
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
configure_file(${CMAKE_CURRENT_LIST_DIR}/mirtalune.pc.in ${PROJECT_BINARY_DIR}/${MIRTALUNE_BASE_NAME}.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/${MIRTALUNE_BASE_NAME}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT Development
)
