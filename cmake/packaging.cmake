# Installing and packaging. The programs (the mirror, skyglass-ctl,
# log-console) and the controller's shared library are component
# "programs"; the header, the static library and the CMake and pkg-config
# files are component "dev" (controller/cmake/install.cmake).
#   Linux:   `cpack` makes two Debian packages, skyglass (the programs and
#            libskyglass-controller.so.1) and skyglass-dev.
#   Windows: `cpack` makes one zip with everything: the programs, the DLL,
#            its import library, the static library and the header.
include(GNUInstallDirs)
install(TARGETS skyglass skyglass-ctl log-console RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)

set(CPACK_PACKAGE_NAME skyglass)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Topmost click-through mirror window for a controlling process, with its controller and log console")
set(CPACK_PACKAGE_CONTACT "Skyglass developers <skyglass@localhost>")
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL programs dev)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION x11)
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME skyglass)
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME skyglass-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  set(CPACK_COMPONENT_DEV_DESCRIPTION
      "Skyglass controller library: development files\nThe C header, the static library, and the CMake and pkg-config files for\nprograms that drive Skyglass mirrors.")
  # The -dev package goes with the shared library of the same version.
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "skyglass (= ${PROJECT_VERSION})")
  # The shared libraries the programs link decide the dependencies.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
endif()
include(CPack)
