# Install layout and the Debian package.
#   bin/quill
#   lib/quill/quill-render-window.so, lib/quill/libwebgpu_wrapper.so
# quill finds the window module through its own location (see src/render/window.cpp) and
# carries a RUNPATH to lib/quill; the module finds the WebGPU library beside itself ($ORIGIN).
set(QUILL_INSTALL_LIBDIR lib/quill)
# The build tree's binary gets the same RUNPATH: otherwise CMake pads an empty one with ':' to
# rewrite it at install, and each empty entry makes the loader look for every library in the
# current directory first (slower, and a library planted there would be loaded).
set_target_properties(quill PROPERTIES INSTALL_RPATH "$ORIGIN/../${QUILL_INSTALL_LIBDIR}" BUILD_WITH_INSTALL_RPATH ON)

set(CPACK_GENERATOR DEB)
# Debug information stays in the build tree; the package ships stripped binaries.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_NAME quill)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quill maintainers <quill@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Command-line tools for Minecraft: Java Edition 1.21.1 (protocol 767)")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
# The Debian packages of the libraries quill and its window module load. libcurl, libcrypto, Lua,
# c-ares, libmicrohttpd and liblzma are opened at run time (dlopen), so no tool would find them in the
# binary: keep this list by hand when a library is added (scripts/install-deps.sh names the -dev packages they come from).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libc6, libstdc++6, libgcc-s1, zlib1g, libfmt9, libssl3, libcurl4, ca-certificates, liblua5.4-0, libtomlplusplus3, libc-ares2, libdeflate0, libmicrohttpd12, liblzma5")
if(QUILL_RENDER)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libglfw3, libx11-6, libxext6")
endif()
# `quill monitor` as a service (the list in /etc/quill/servers.json; `systemctl reload` rereads it).
install(FILES ${PROJECT_SOURCE_DIR}/contrib/quill-monitor.service DESTINATION lib/systemd/system)
include(CPack)
