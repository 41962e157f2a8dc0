# CPack: a .tar.gz and a .deb of the Linux build, a .zip of the Windows DLL.
# What goes in is what `cmake --install` installs (cmake/install.cmake).
set(CPACK_PACKAGE_NAME diode_udm)
set(CPACK_PACKAGE_VENDOR "diode_udm developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Power-diode device-model plug-in for circuit simulators, with the reference host hostsim")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_SYSTEM_NAME Linux-${CMAKE_SYSTEM_PROCESSOR})
  # Debian's names allow no underscore.
  set(CPACK_DEBIAN_PACKAGE_NAME diode-udm)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "diode_udm developers <diode-udm@localhost>")
  set(CPACK_DEBIAN_PACKAGE_SECTION science)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS gnuplot-nox)  # hostsim --plot
  # The dependencies of hostsim (KLU, fmt) and of the libraries, from their
  # own shared-library records; libwinmem is the package's own.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
endif()
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})

include(CPack)
