# Installing the controller library the way C and C++ users expect: the
# header, the libraries, a CMake package (find_package(SkyglassController)
# gives Skyglass::controller and Skyglass::controller_static) and a
# pkg-config file (skyglass-controller). Component "programs" holds what runs
# (the shared library or DLL), "dev" what builds against it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/SkyglassController)
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS skyglass_controller
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT programs NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(TARGETS skyglass_controller_static ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/skyglass/controller.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/skyglass COMPONENT dev)

# What a program linking the static library needs besides it.
if(WIN32)
  set(SKYGLASS_CONTROLLER_STATIC_LIBS user32 stdc++ pthread)
  set(SKYGLASS_CONTROLLER_SHARED_FILE ${CMAKE_INSTALL_BINDIR}/skyglass-controller.dll)
  set(SKYGLASS_CONTROLLER_IMPLIB_FILE ${CMAKE_INSTALL_LIBDIR}/libskyglass-controller.dll.a)
else()
  set(SKYGLASS_CONTROLLER_STATIC_LIBS X11 X11-xcb xcb xcb-xinerama Xext Xfixes stdc++ pthread m)
  set(SKYGLASS_CONTROLLER_SHARED_FILE
    ${CMAKE_INSTALL_LIBDIR}/libskyglass-controller.so.${SKYGLASS_CONTROLLER_SOVERSION})
  set(SKYGLASS_CONTROLLER_IMPLIB_FILE "")
endif()
list(TRANSFORM SKYGLASS_CONTROLLER_STATIC_LIBS PREPEND -l OUTPUT_VARIABLE static_flags)
string(JOIN " " SKYGLASS_CONTROLLER_PC_LIBS_PRIVATE ${static_flags})

configure_package_config_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/SkyglassControllerConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/SkyglassControllerConfig.cmake
  INSTALL_DESTINATION ${config_dir}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR SKYGLASS_CONTROLLER_SHARED_FILE)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/SkyglassControllerConfigVersion.cmake
  VERSION ${SKYGLASS_CONTROLLER_LIB_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/SkyglassControllerConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/SkyglassControllerConfigVersion.cmake
  DESTINATION ${config_dir} COMPONENT dev)

# The .pc file finds the prefix from where it lies, so that the installed
# tree can be moved (a zip unpacked anywhere, a private prefix).
file(RELATIVE_PATH SKYGLASS_CONTROLLER_PC_TO_PREFIX /root/${pc_dir} /root)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/skyglass-controller.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/skyglass-controller.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/skyglass-controller.pc DESTINATION ${pc_dir} COMPONENT dev)
