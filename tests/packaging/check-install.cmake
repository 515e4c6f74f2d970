# cmake -P script run by the "packaging" test; see CMakeLists.txt for its inputs.

function(run description)
    execute_process(COMMAND ${ARGN}
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        string(REPLACE ";" " " command "${ARGN}")
        message(FATAL_ERROR "${description} failed (${result}):\n${command}\n${output}")
    endif()
    set(run_output "${output}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run("Installing the build tree" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The two builds share a prefix only if no name of one is a name of the other: each build
# checks that it installs its own names and none of the other's.
set(qt5_paths
    ${INSTALL_LIBDIR}/libmirtalune.so
    ${INSTALL_LIBDIR}/libmirtalune.so.0
    ${INSTALL_INCLUDEDIR}/mirtalune/luaengine.h
    ${INSTALL_LIBDIR}/cmake/Mirtalune/MirtaluneConfig.cmake
    ${INSTALL_LIBDIR}/cmake/Mirtalune/MirtaluneConfigVersion.cmake
    ${INSTALL_LIBDIR}/pkgconfig/mirtalune.pc)
set(qt6_paths
    ${INSTALL_LIBDIR}/libmirtalune-qt6.so
    ${INSTALL_LIBDIR}/libmirtalune-qt6.so.0
    ${INSTALL_INCLUDEDIR}/mirtalune-qt6/luaengine.h
    ${INSTALL_LIBDIR}/cmake/MirtaluneQt6/MirtaluneQt6Config.cmake
    ${INSTALL_LIBDIR}/cmake/MirtaluneQt6/MirtaluneQt6ConfigVersion.cmake
    ${INSTALL_LIBDIR}/pkgconfig/mirtalune-qt6.pc)
if(RUNNER_INSTALLED)
    list(APPEND qt5_paths ${INSTALL_BINDIR}/mirtalune-run)
    list(APPEND qt6_paths ${INSTALL_BINDIR}/mirtalune-run-qt6)
endif()
if(QT_MAJOR_VERSION STREQUAL "6")
    set(own_paths ${qt6_paths})
    set(other_paths ${qt5_paths})
    set(pc_module mirtalune-qt6)
    set(runner mirtalune-run-qt6)
else()
    set(own_paths ${qt5_paths})
    set(other_paths ${qt6_paths})
    set(pc_module mirtalune)
    set(runner mirtalune-run)
endif()
foreach(path ${own_paths})
    if(NOT EXISTS ${prefix}/${path})
        message(FATAL_ERROR "Not installed: ${path}")
    endif()
endforeach()
foreach(path ${other_paths})
    if(EXISTS ${prefix}/${path})
        message(FATAL_ERROR "The Qt ${QT_MAJOR_VERSION} build installed the other build's ${path}")
    endif()
endforeach()
file(GLOB_RECURSE internal ${prefix}/*internal*)
if(internal)
    message(FATAL_ERROR "The white-box test library was installed: ${internal}")
endif()

set(library_path "LD_LIBRARY_PATH=${prefix}/${INSTALL_LIBDIR}")
set(client_options
    -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    -DQT_MAJOR_VERSION=${QT_MAJOR_VERSION}
    "-DCMAKE_EXE_LINKER_FLAGS=${LINK_OPTIONS}")
if(MAKE_PROGRAM)
    list(APPEND client_options -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
if(QT_DIR)
    list(APPEND client_options -DQt${QT_MAJOR_VERSION}_DIR=${QT_DIR})
endif()

# A client that knows nothing but the installed package, asking for this very version.
run("Configuring the find_package client"
    ${CMAKE_COMMAND} -S ${CLIENT_SOURCE_DIR} -B ${WORK_DIR}/client ${client_options}
    -DMIRTALUNE_REQUESTED_VERSION=${VERSION})
if(NOT run_output MATCHES "Found Mirtalune_VERSION ${VERSION}\n")
    message(FATAL_ERROR "find_package(Mirtalune ${VERSION}) did not set Mirtalune_VERSION:\n${run_output}")
endif()
run("Building the find_package client" ${CMAKE_COMMAND} --build ${WORK_DIR}/client)
run("Running the find_package client"
    ${CMAKE_COMMAND} -E env ${library_path} ${WORK_DIR}/client/mirtalune-client)

# The same program through pkg-config alone.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${INSTALL_LIBDIR}/pkgconfig)
run("pkg-config --modversion" ${PKG_CONFIG} --modversion ${pc_module})
if(NOT run_output STREQUAL "${VERSION}\n")
    message(FATAL_ERROR "pkg-config gives version '${run_output}', not ${VERSION}")
endif()
run("pkg-config" ${PKG_CONFIG} --cflags --libs ${pc_module})
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
separate_arguments(link_flags UNIX_COMMAND "${LINK_OPTIONS}")
run("Building the pkg-config client"
    ${CXX_COMPILER} -std=c++17 ${CLIENT_SOURCE_DIR}/main.cpp -o ${WORK_DIR}/pc-client ${pc_flags} ${link_flags})
run("Running the pkg-config client" ${CMAKE_COMMAND} -E env ${library_path} ${WORK_DIR}/pc-client)

# The installed runner must find the library on its own.
if(RUNNER_INSTALLED)
    run("Running the installed ${runner}" ${prefix}/${INSTALL_BINDIR}/${runner} -e "return 1 + 1")
    if(NOT run_output STREQUAL "LuaValue(2)\n")
        message(FATAL_ERROR "${runner} printed '${run_output}' for 'return 1 + 1'")
    endif()
endif()

# The host example is documented as building against an installed package; keep it so.
run("Configuring examples/host"
    ${CMAKE_COMMAND} -S ${HOST_SOURCE_DIR} -B ${WORK_DIR}/host ${client_options})
run("Building examples/host" ${CMAKE_COMMAND} --build ${WORK_DIR}/host)
run("Running examples/host" ${CMAKE_COMMAND} -E env ${library_path} ${WORK_DIR}/host/mirtalune-host)

# A client that needs another major version is refused at configure time, with CMake's message
# naming the version asked for and the one installed.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${CLIENT_SOURCE_DIR} -B ${WORK_DIR}/client-99 ${client_options}
        -DMIRTALUNE_REQUESTED_VERSION=99
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
    message(FATAL_ERROR "find_package(Mirtalune 99) accepted the installed ${VERSION}:\n${output}")
endif()
string(REGEX REPLACE "[ \t\r\n]+" " " flat_output "${output}")
if(NOT flat_output MATCHES "compatible with requested version \"99\""
   OR NOT flat_output MATCHES "version: ${VERSION}")
    message(FATAL_ERROR "find_package(Mirtalune 99) failed without naming both versions:\n${output}")
endif()
