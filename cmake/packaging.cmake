# Installing and packaging the Linux build: the mirror and its two tools go
# to the prefix's bin/; `cpack` makes a Debian package of them.
install(TARGETS skyglass skyglass-ctl log-console RUNTIME DESTINATION bin)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME skyglass)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Topmost click-through mirror window for a controlling process, with its controller and log console")
set(CPACK_PACKAGE_CONTACT "Skyglass developers <skyglass@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The shared libraries the programs link decide the dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
