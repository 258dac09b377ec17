# The release's one version is project()'s: the library's file name and
# SONAME, the Debian packages, devesk.pc, the CMake package and the man
# pages take it from there.  Two files must hold it themselves: devesk.h
# (DEVESK_VERSION_*, for callers' compilers, and from there VESKVersion()
# and mkvesk --version) and debian/changelog (dpkg reads the packages'
# version there).  A build whose files disagree stops here.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/devesk.h version_lines
     REGEX "^#define DEVESK_VERSION_(MAJOR|MINOR|PATCH) ")
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "DEVESK_VERSION_${part} ([0-9]+)" found "${version_lines}")
  if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION_${part})
    message(FATAL_ERROR "include/devesk.h: DEVESK_VERSION_${part} is '${CMAKE_MATCH_1}', "
                        "project() says ${PROJECT_VERSION_${part}}")
  endif()
endforeach()
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^dvkdll \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "debian/changelog: its first entry is '${changelog_top}', "
                      "not version ${PROJECT_VERSION}")
endif()
