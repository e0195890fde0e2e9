# Debian packages of the Linux build, made by CPack from the install:
#   libvartel-avi   the libraries (recorder, platform layer, data library, the
#                   Wayland module), their headers, pkg-config and CMake files
#   avirec          the command-line recorder, its man page, and the
#                   compressor chooser's window program
# Their dependencies on Debian's libraries are found by dpkg-shlibdeps from
# what the binaries link; avirec depends on libvartel-avi of the same version.
# Built from a configuration with the prefix /usr (the preset `package`), so
# that the libraries land in Debian's multiarch folder:
#   cmake --preset package && cmake --build build/package
#   cpack --config build/package/CPackConfig.cmake     (the .deb files in build/package/deb)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vartel)
set(CPACK_PACKAGE_VENDOR Vartel)
set(CPACK_PACKAGE_CONTACT "Vartel <vartel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library avirec)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The packages' own libraries, which dpkg-shlibdeps finds in the staging
# folder of libvartel-avi rather than in an installed package (so cpack is
# run without -B, which would move that folder).
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/deb)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/Linux/DEB/${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-Linux/library${CMAKE_INSTALL_FULL_LIBDIR})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libvartel-avi)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libdevel)
# H264 and ZMBV come from libavcodec (with libavutil and libswscale), which
# the platform library opens by the sonames of the build's versions when one
# of them is first asked for: no link for dpkg-shlibdeps to see, and without
# them those two compressors are simply not installed.
pkg_check_modules(VARTEL_PACKAGE_AV QUIET libavcodec libavutil libswscale)
set(recommends "")
foreach(library libavcodec libavutil libswscale)
  if(VARTEL_PACKAGE_AV_${library}_VERSION MATCHES "^([0-9]+)[.]")
    list(APPEND recommends "${library}${CMAKE_MATCH_1}")
  endif()
endforeach()
list(JOIN recommends ", " CPACK_DEBIAN_LIBRARY_PACKAGE_RECOMMENDS)
set(CPACK_DEBIAN_AVIREC_PACKAGE_NAME avirec)
include(CPack)
cpack_add_component(library DISPLAY_NAME "libvartel-avi"
                    DESCRIPTION "Records video into AVI files: the libraries, headers, pkg-config and CMake files")
cpack_add_component(avirec DISPLAY_NAME "avirec" DEPENDS library
                    DESCRIPTION "Records a window, the screen or a screen cast into AVI files from the command line")
