# The Debian package of `make package` (scripts/package.sh): the two
# programs, libdevesk.so.1, devesk.h, devesk.pc, the CMake package and the
# man pages, as one binary package.  Its dependencies come from the
# binaries themselves (dpkg-shlibdeps), and it declares libdevesk.so.1 in a
# shlibs file so that packages built against it depend on this one.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dvkdll)
set(CPACK_PACKAGE_VENDOR "The dvkdll developers")
set(CPACK_PACKAGE_CONTACT "The dvkdll developers <dvkdll@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VESK archive tools: dvkdll and mkvesk, with the libdevesk engine")
set(CPACK_PACKAGE_DESCRIPTION
    "dvkdll lists, tests, prints and extracts VESK archives through libdevesk,
the archive engine, a shared library with a small C interface that reads
and writes them: devesk.h, found by pkg-config as devesk and by CMake as
find_package(devesk). mkvesk makes VESK archives: zstd-compressed,
checksummed, with volumes and comments.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Directories in the package as root's, 0755, whatever the umask of the build.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
