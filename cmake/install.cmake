# Installation: the shared and static libraries, the header, the vuro command (installed from
# cli/), a pkg-config file and a CMake package giving vuro::vuro and vuro::vuro_static.
include(CMakePackageConfigHelpers)

install(TARGETS vuro vuro_static EXPORT vuroTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/vuro.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(VURO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vuro)
install(EXPORT vuroTargets NAMESPACE vuro:: DESTINATION ${VURO_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vuroConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/vuroConfig.cmake
                              INSTALL_DESTINATION ${VURO_CMAKE_DIR})
# The SONAME carries the major version, so only a matching major version is compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vuroConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vuroConfig.cmake ${PROJECT_BINARY_DIR}/vuroConfigVersion.cmake
        DESTINATION ${VURO_CMAKE_DIR})

# pkg-config: relative to its own location, so that the installed tree can be moved.
file(RELATIVE_PATH VURO_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VURO_PC_TO_PREFIX "${VURO_PC_TO_PREFIX}")
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR} OR IS_ABSOLUTE ${CMAKE_INSTALL_INCLUDEDIR})
  set(VURO_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  set(VURO_PC_PREFIX "\${pcfiledir}/${VURO_PC_TO_PREFIX}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vuro.pc.in ${PROJECT_BINARY_DIR}/vuro.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vuro.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
