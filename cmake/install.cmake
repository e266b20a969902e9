# Install rule and Debian package for varnolt.plugin.
#
# netdata starts every executable named *.plugin that it finds in its plugins
# directories. Packaged netdata plugins live in <prefix>/libexec/netdata/plugins.d;
# Debian's own netdata package looks in /usr/lib/netdata/plugins.d and
# /etc/netdata/custom-plugins.d instead, so the directory is a cache variable.
# A relative value is taken under the install prefix, an absolute one as it is:
#   cmake --install build/default --prefix /usr
#   cmake -DNETDATA_PLUGINS_DIR=/etc/netdata/custom-plugins.d ...

set(NETDATA_PLUGINS_DIR "libexec/netdata/plugins.d" CACHE STRING
    "Directory into which varnolt.plugin is installed; relative paths are under the install prefix")

install(TARGETS varnolt.plugin
        RUNTIME DESTINATION "${NETDATA_PLUGINS_DIR}"
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                    GROUP_READ GROUP_EXECUTE
                    WORLD_READ WORLD_EXECUTE)

# `cpack -G DEB` in the build folder makes
# netdata-plugin-varnolt_<version>_<arch>.deb, which installs
# /usr/libexec/netdata/plugins.d/varnolt.plugin (with the default plugins directory).
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "netdata-plugin-varnolt")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "varnolt")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "netdata collector for FlexLM license usage")
set(CPACK_PACKAGE_DESCRIPTION
    "varnolt.plugin is an external netdata plugin. Each run asks the FlexLM license\n manager for its status (lmstat -a) and gives netdata one chart per license\n server with the licenses issued and in use for every feature.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES TRUE)

set(VARNOLT_PACKAGE_MAINTAINER "varnolt maintainers <root@localhost>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VARNOLT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_ENHANCES "netdata")

# The plugin needs the C and C++ runtime only. dpkg-shlibdeps (package dpkg-dev)
# computes the exact versions where it is available; otherwise a fixed list
# that matches a build with Debian 12's GCC is used.
find_program(VARNOLT_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(VARNOLT_DPKG_SHLIBDEPS)
if(VARNOLT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 11)")
endif()

include(CPack)
