# Install rule and Debian package for varnolt.plugin.
#
# netdata starts every executable named *.plugin that it finds in its plugins
# directories. netdata's own packages scan <prefix>/libexec/netdata/plugins.d;
# Debian's netdata package scans /usr/lib/netdata/plugins.d and
# /etc/netdata/custom-plugins.d.
#
# Two install components:
#   plugin  what a plain `cmake --install` installs: varnolt.plugin into
#           NETDATA_PLUGINS_DIR (a relative value is taken under the install
#           prefix, an absolute one as it is);
#   deb     what the Debian package holds, a fixed layout that does not follow
#           NETDATA_PLUGINS_DIR: the plugin in /usr/libexec/netdata/plugins.d,
#           a relative symbolic link to it in /usr/lib/netdata/plugins.d, and
#           the copyright file and Debian changelog. Only cpack installs it.

set(NETDATA_PLUGINS_DIR "libexec/netdata/plugins.d" CACHE STRING
    "Directory into which `cmake --install` puts varnolt.plugin; relative paths are under the install prefix")

set(VARNOLT_DEB_MAINTAINER "varnolt maintainers <maintainers@varnolt.org>" CACHE STRING
    "Maintainer field of the Debian package and its changelog: Name <address>")

set(varnolt_plugin_permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE
                               GROUP_READ GROUP_EXECUTE
                               WORLD_READ WORLD_EXECUTE)

install(TARGETS varnolt.plugin
        RUNTIME DESTINATION "${NETDATA_PLUGINS_DIR}"
        PERMISSIONS ${varnolt_plugin_permissions}
        COMPONENT plugin)

# --- the Debian package ------------------------------------------------------

set(VARNOLT_DEB_PACKAGE "netdata-plugin-varnolt")
set(VARNOLT_DEB_RELEASE "1")
set(VARNOLT_DEB_VERSION "${PROJECT_VERSION}-${VARNOLT_DEB_RELEASE}")
set(varnolt_deb_doc "share/doc/${VARNOLT_DEB_PACKAGE}")
set(varnolt_deb_files "${CMAKE_CURRENT_BINARY_DIR}/deb")

install(TARGETS varnolt.plugin
        RUNTIME DESTINATION "libexec/netdata/plugins.d"
        PERMISSIONS ${varnolt_plugin_permissions}
        COMPONENT deb EXCLUDE_FROM_ALL)
# A stripped install (cpack strips) also drops the compiler's .comment and
# .note sections, as Debian's own packaging does.
install(CODE "set(varnolt_strip \"${CMAKE_STRIP}\")" COMPONENT deb EXCLUDE_FROM_ALL)
install(CODE [[
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(
      COMMAND "${varnolt_strip}" --remove-section=.comment --remove-section=.note
              "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/libexec/netdata/plugins.d/varnolt.plugin"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
]] COMPONENT deb EXCLUDE_FROM_ALL)

# Both folders sit under the same prefix, so the link is relative (as Debian
# policy wants within /usr) and right for any prefix. netdata starts a plugin
# name once, from the first folder in its list that has it.
file(MAKE_DIRECTORY "${varnolt_deb_files}")
file(CREATE_LINK "../../../libexec/netdata/plugins.d/varnolt.plugin"
     "${varnolt_deb_files}/varnolt.plugin" SYMBOLIC)
install(FILES "${varnolt_deb_files}/varnolt.plugin"
        DESTINATION "lib/netdata/plugins.d"
        COMPONENT deb EXCLUDE_FROM_ALL)

# The Debian changelog, compressed as Debian wants it: gzip -9 without name or
# time stamp, so that the same sources give the same package.
configure_file("${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in"
               "${varnolt_deb_files}/changelog.Debian" @ONLY)
find_program(VARNOLT_GZIP gzip REQUIRED)
mark_as_advanced(VARNOLT_GZIP)
execute_process(COMMAND "${VARNOLT_GZIP}" -9nc "${varnolt_deb_files}/changelog.Debian"
                OUTPUT_FILE "${varnolt_deb_files}/changelog.Debian.gz"
                RESULT_VARIABLE varnolt_gzip_status)
if(NOT varnolt_gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip of the Debian changelog failed: ${varnolt_gzip_status}")
endif()
install(FILES "${PROJECT_SOURCE_DIR}/packaging/debian/copyright"
              "${varnolt_deb_files}/changelog.Debian.gz"
        DESTINATION "${varnolt_deb_doc}"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        COMPONENT deb EXCLUDE_FROM_ALL)
# lintian's overrides for this package, each with its reason.
install(FILES "${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides"
        DESTINATION "share/lintian/overrides"
        RENAME "${VARNOLT_DEB_PACKAGE}"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        COMPONENT deb EXCLUDE_FROM_ALL)

# `cpack -G DEB` in the build folder makes
# netdata-plugin-varnolt_<version>-<release>_<arch>.deb from the deb component
# alone.
set(CPACK_GENERATOR "DEB")
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};deb;/")
set(CPACK_PACKAGE_NAME "${VARNOLT_DEB_PACKAGE}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "varnolt")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES TRUE)

set(CPACK_DEBIAN_PACKAGE_RELEASE "${VARNOLT_DEB_RELEASE}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VARNOLT_DEB_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_ENHANCES "netdata")
# The synopsis, then the long description: cpack indents each line by one
# space, which makes it a paragraph that apt and dpkg may wrap.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[netdata collector for FlexLM license usage
varnolt.plugin is an external plugin for the netdata monitoring agent. Each
run asks the FlexLM license manager for its status (lmstat -a) and gives
netdata one chart per license server, with the number of licenses issued
and in use for every feature. It is installed where both netdata's own
packages and Debian's netdata package look for plugins.]=])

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
