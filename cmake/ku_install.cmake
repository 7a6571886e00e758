# Installs the library, its headers, a CMake package (qzku::qzku) and qzku.pc.
include(CMakePackageConfigHelpers)

install(TARGETS qzku EXPORT qzkuTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/ku DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
get_property(ku_platform_libs GLOBAL PROPERTY KU_PLATFORM_LIBS)
foreach(lib IN LISTS ku_platform_libs)
  install(TARGETS ${lib} EXPORT qzkuTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
endforeach()
get_property(ku_platform_includes GLOBAL PROPERTY KU_PLATFORM_INCLUDE_DIRS)
foreach(dir IN LISTS ku_platform_includes)
  install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()

install(EXPORT qzkuTargets NAMESPACE qzku:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qzku)
configure_package_config_file(cmake/qzkuConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/qzkuConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qzku)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qzkuConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qzkuConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/qzkuConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qzku)

list(TRANSFORM ku_platform_libs PREPEND "-l" OUTPUT_VARIABLE ku_pc_platform)
list(JOIN ku_pc_platform " " KU_PC_PLATFORM_LIBS)
# Relocatable: the prefix is found from the .pc file's own place.
file(RELATIVE_PATH KU_PC_PREFIX_FROM_PCDIR /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
configure_file(cmake/qzku.pc.in ${CMAKE_CURRENT_BINARY_DIR}/qzku.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qzku.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
