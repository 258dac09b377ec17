# What `cmake --install` adds beside the programs and the library: the
# pkg-config file, the CMake package and the man pages.
include(CMakePackageConfigHelpers)

set(devesk_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/devesk)
install(EXPORT devesk-targets
  NAMESPACE devesk::
  FILE deveskTargets.cmake
  DESTINATION ${devesk_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/deveskConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/deveskConfig.cmake
  INSTALL_DESTINATION ${devesk_cmake_dir})
# 1.x serves any caller asking for 1.y with y up to ours: the records and
# result codes only ever grow within a major version.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/deveskConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/deveskConfig.cmake
              ${CMAKE_BINARY_DIR}/package/deveskConfigVersion.cmake
        DESTINATION ${devesk_cmake_dir})

# devesk.pc is written when installing, straight into its place, so that it
# names the prefix the files go to (`cmake --install --prefix`, or /usr
# inside the Debian package) rather than the one configured, and two
# installs of one build tree at once each get their own.
function(vesk_pc_directory variable directory)
  if(IS_ABSOLUTE "${directory}")
    set(${variable} "${directory}" PARENT_SCOPE)
  else()
    set(${variable} "\${prefix}/${directory}" PARENT_SCOPE)
  endif()
endfunction()
vesk_pc_directory(pc_libdir "${CMAKE_INSTALL_LIBDIR}")
vesk_pc_directory(pc_includedir "${CMAKE_INSTALL_INCLUDEDIR}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(pc_dir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "
  set(pc_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(pc_libdir [[${pc_libdir}]])
  set(pc_includedir [[${pc_includedir}]])
  set(PROJECT_VERSION ${PROJECT_VERSION})
  set(pc_file \"\$ENV{DESTDIR}${pc_dir}/devesk.pc\")
  message(STATUS \"Installing: \${pc_file}\")
  configure_file([[${CMAKE_CURRENT_LIST_DIR}/devesk.pc.in]] \"\${pc_file}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc_file}\")")

# The man pages with the release's version, compressed as Debian installs
# them (gzip -9n: no name or time inside, so the same page gives the same
# bytes).
set(man_pages dvkdll.1 mkvesk.1)
set(compressed_pages)
foreach(page ${man_pages})
  set(versioned ${CMAKE_BINARY_DIR}/man/${page})
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page} ${versioned} @ONLY)
  set(compressed ${versioned}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND gzip -9nkf ${versioned}
    DEPENDS ${versioned}
    VERBATIM)
  list(APPEND compressed_pages ${compressed})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${compressed_pages})
install(FILES ${compressed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
