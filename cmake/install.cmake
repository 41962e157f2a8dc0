# What `cmake --install` puts where.
#
# Linux (GNUInstallDirs):
#   bin/hostsim                          the reference host (RUNPATH: the library folder)
#   bin/diode-fit                        datasheet figures to a part, through hostsim's engine
#   lib/libdiode_udm.so                  the plug-in (RUNPATH $ORIGIN: finds libwinmem beside it)
#   lib/libwinmem.so                     the memory handles a host links
#   include/diode_udm/                   diode_udm.h, winmem.h, plugin_loader.h
#   lib/cmake/diode_udm/                 find_package(diode_udm)
#   lib/pkgconfig/diode_udm.pc           pkg-config diode_udm
#   share/diode_udm/examples/            the netlists and datasheets of examples/
#   share/doc/diode_udm/                 README, and in docs/ the guide, the reference, their plots
#                                        and netlists: the README's links to docs/... hold there as
#                                        in the repository
# Windows (the zip): diode_udm.dll at the top, include/diode_udm/, examples/, doc/ (README, doc/docs/).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(DIODE_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/diode_udm)
if(WIN32)
  set(DIODE_INSTALL_PLUGINDIR .)
  set(DIODE_INSTALL_EXAMPLESDIR examples)
  set(DIODE_INSTALL_DOCDIR doc)
else()
  set(DIODE_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR})
  set(DIODE_INSTALL_EXAMPLESDIR ${CMAKE_INSTALL_DATADIR}/diode_udm/examples)
  set(DIODE_INSTALL_DOCDIR ${CMAKE_INSTALL_DOCDIR})
endif()

# The plug-in: on Windows the DLL alone (no import library: hosts load it).
if(WIN32)
  install(FILES $<TARGET_FILE:diode_udm> DESTINATION ${DIODE_INSTALL_PLUGINDIR})
else()
  set_target_properties(diode_udm PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS diode_udm LIBRARY DESTINATION ${DIODE_INSTALL_PLUGINDIR})
  install(TARGETS winmem LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/include/diode_udm.h
              ${PROJECT_SOURCE_DIR}/src/platform/public/plugin_loader.h
        DESTINATION ${DIODE_INSTALL_INCLUDEDIR})
if(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/src/platform/public/winmem.h DESTINATION ${DIODE_INSTALL_INCLUDEDIR})
endif()

if(TARGET hostsim)
  # hostsim finds libwinmem through its RUNPATH and loads the plug-in from
  # ../lib next to its own folder (host/main.cpp).
  file(RELATIVE_PATH hostsim_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(hostsim PROPERTIES INSTALL_RPATH "$ORIGIN/${hostsim_to_lib}")
  if(NOT hostsim_to_lib STREQUAL "../lib")
    message(WARNING "The library folder is ${CMAKE_INSTALL_LIBDIR}: the installed hostsim looks for the plug-in "
                    "in ../lib and needs --plugin ${CMAKE_INSTALL_FULL_LIBDIR}/libdiode_udm.so")
  endif()
  install(TARGETS hostsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET diode-fit)
  # diode-fit beside hostsim, finding its libraries and the plug-in the same way.
  set_target_properties(diode-fit PROPERTIES INSTALL_RPATH "$ORIGIN/${hostsim_to_lib}")
  install(TARGETS diode-fit RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${DIODE_INSTALL_EXAMPLESDIR} FILES_MATCHING PATTERN "*.cir" PATTERN "*.toml")
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${DIODE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${DIODE_INSTALL_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png" PATTERN "*.cir" PATTERN "*.gp"
        PATTERN "tools" EXCLUDE)

if(NOT WIN32)
  # find_package(diode_udm): the target diode_udm::winmem (libwinmem with the
  # include folder), diode_udm_INCLUDE_DIR and diode_udm_PLUGIN.
  set(DIODE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/diode_udm)
  set(DIODE_PLUGIN_FILE ${DIODE_INSTALL_PLUGINDIR}/libdiode_udm.so)
  set(DIODE_WINMEM_FILE ${CMAKE_INSTALL_LIBDIR}/libwinmem.so)
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/diode_udmConfig.cmake.in
    ${PROJECT_BINARY_DIR}/diode_udmConfig.cmake
    INSTALL_DESTINATION ${DIODE_INSTALL_CMAKEDIR}
    PATH_VARS DIODE_INSTALL_INCLUDEDIR DIODE_PLUGIN_FILE DIODE_WINMEM_FILE)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/diode_udmConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/diode_udmConfig.cmake ${PROJECT_BINARY_DIR}/diode_udmConfigVersion.cmake
          DESTINATION ${DIODE_INSTALL_CMAKEDIR})

  # pkg-config diode_udm: relocatable, the prefix is found from the file's own folder.
  set(DIODE_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  file(RELATIVE_PATH DIODE_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${DIODE_PKGCONFIGDIR} ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" DIODE_PC_TO_PREFIX "${DIODE_PC_TO_PREFIX}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/diode_udm.pc.in ${PROJECT_BINARY_DIR}/diode_udm.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/diode_udm.pc DESTINATION ${DIODE_PKGCONFIGDIR})
endif()
