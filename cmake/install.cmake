# The host SDK: `cmake --install` puts the public headers, the library, the small host-side
# runtime the headers need, a CMake package (find_package(vq)) and a pkg-config file under the
# prefix. Each preset installs its own build: libvq.so from a Linux preset, vq.dll from windows.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The headers need C++20; a host that takes vq::headers gets it as a compile feature.
add_library(vq_headers INTERFACE)
target_include_directories(vq_headers INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(vq_headers INTERFACE cxx_std_20)
set_target_properties(vq_headers PROPERTIES EXPORT_NAME headers)

# What the headers call but do not define (the process heap of the framework value types).
add_library(vq_runtime STATIC ${CMAKE_SOURCE_DIR}/source/host_runtime/process_heap.cpp)
target_include_directories(vq_runtime PRIVATE ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(vq_runtime PUBLIC vq_headers)
set_target_properties(vq_runtime PROPERTIES EXPORT_NAME runtime)

set(VQ_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vq)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(TARGETS vq_headers vq_runtime EXPORT vqTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT vqTargets NAMESPACE vq:: DESTINATION ${VQ_PACKAGE_DIR})

# The library itself is loaded at run time, never linked: it is installed without an import
# library and the package describes it as a module (vq::library, for its path).
if(WIN32)
  set(VQ_LIBRARY_DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES $<TARGET_FILE:vq> DESTINATION ${VQ_LIBRARY_DESTINATION})
  set(VQ_LIBRARY_FILE vq.dll)
else()
  set(VQ_LIBRARY_DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(TARGETS vq LIBRARY DESTINATION ${VQ_LIBRARY_DESTINATION})
  set(VQ_LIBRARY_FILE libvq.so.${PROJECT_VERSION})
endif()

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/package/vqConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/vqConfig.cmake INSTALL_DESTINATION ${VQ_PACKAGE_DIR}
  PATH_VARS VQ_LIBRARY_DESTINATION)
# 0.x: a new minor version may change the binary interface, so only the same minor is compatible.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/vqConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/vqConfig.cmake ${CMAKE_BINARY_DIR}/package/vqConfigVersion.cmake
  DESTINATION ${VQ_PACKAGE_DIR})

file(RELATIVE_PATH VQ_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig
  ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VQ_PC_TO_PREFIX "${VQ_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/package/vq.pc.in ${CMAKE_BINARY_DIR}/package/vq.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/vq.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
