# The Windows build, included by the top-level CMakeLists.txt: the data
# library VartelDataLib.dll and the recorder vartel-avi.dll over the
# platform's own libraries, their import libraries, the example hosts, the
# tests (run under Wine when cross-compiled), an install tree with a CMake
# package, and a zip of it.

if(MINGW)
  # libstdc++, libgcc and winpthreads are linked into every DLL and program,
  # so that they load on a stock Windows with nothing installed beside them.
  add_link_options(-static -Wl,--exclude-libs,ALL)
endif()

# DLLs and programs side by side in bin/, where Windows looks for a
# program's DLLs first; import libraries in lib/.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)

add_subdirectory(src/data)
add_subdirectory(src/recorder)
if(MINGW)
  # A host of the DLL is built with the same MinGW-w64 GCC and links the same
  # runtime statically too: without it the program imports libstdc++-6.dll,
  # libgcc_s_seh-1.dll and libwinpthread-1.dll, which a Windows machine does
  # not have, and does not start. The package's vartel::avi carries the flag
  # to every host that links it.
  target_link_options(vartel_avi INTERFACE $<$<LINK_LANG_AND_ID:CXX,GNU>:-static>)
endif()
add_subdirectory(examples)

if(VARTEL_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()

# ---- Install: headers, DLLs, import libraries, CMake package, zip ----------
# Only the headers that apply on Windows: the recorder, the platform header
# that includes the system's own, and the data library.
include(CMakePackageConfigHelpers)
install(FILES include/vartel/multimedia/video/Avi.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vartel/multimedia/video)
install(FILES include/vartel/platform/win32.h include/vartel/platform/thread_annotations.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vartel/platform)
install(DIRECTORY include/vartel/data DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vartel)
install(TARGETS VartelDataLib vartel_avi
        EXPORT VartelTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS host_frames window_host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# What the package holds and how a host uses it, at the top of the zip.
install(FILES docs/windows/README.txt DESTINATION .)
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  install(FILES LICENSE DESTINATION .)
endif()
install(EXPORT VartelTargets NAMESPACE vartel:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vartel)
configure_package_config_file(cmake/VartelConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/VartelConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vartel)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/VartelConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/VartelConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/VartelConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vartel)

# cpack --config build/mingw/CPackConfig.cmake: Vartel-<version>-win64.zip
set(CPACK_PACKAGE_NAME Vartel)
set(CPACK_PACKAGE_VENDOR Vartel)
set(CPACK_SYSTEM_NAME win64)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/package)
include(CPack)
