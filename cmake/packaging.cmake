# Installing the agent on a device, and the Debian package of it.
#
#   cmake --install build --prefix /usr      the agent in /usr/sbin; system files under /etc
#   cpack --config build/CPackConfig.cmake   device-agent_<version>_<arch>.deb
#
# The system integration files sit at fixed absolute places whatever the prefix (init and
# systemd look there); DESTDIR still applies to them.

# Boot integration: a BusyBox init script with its inittab line, and a systemd unit.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/S50device-agent DESTINATION /etc/init.d)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/inittab DESTINATION share/device-agent)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/device-agent.service
        DESTINATION /lib/systemd/system)
# The agent's working directory: it keeps ./mydevice.property there.
install(DIRECTORY DESTINATION /var/lib/device-agent)
# Cloud settings ship as an example with placeholders only; the device maker writes the
# real /etc/device-agent/cloud.conf, which no package ever carries.
set(DEVICE_AGENT_CLOUD_EXAMPLE ${CMAKE_SOURCE_DIR}/etc/device-agent/cloud.conf.example)
if(EXISTS ${DEVICE_AGENT_CLOUD_EXAMPLE})
  install(FILES ${DEVICE_AGENT_CLOUD_EXAMPLE} DESTINATION /etc/device-agent)
endif()

# Debian architecture of what this build makes (a cross build is not the build machine's).
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(DEVICE_AGENT_DEB_ARCH armhf)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE DEVICE_AGENT_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

# Files under /etc are the administrator's once installed: dpkg keeps their edits.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles
  "/etc/init.d/S50device-agent\n")
if(EXISTS ${DEVICE_AGENT_CLOUD_EXAMPLE})
  file(APPEND ${CMAKE_BINARY_DIR}/packaging/conffiles "/etc/device-agent/cloud.conf.example\n")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME device-agent)
set(CPACK_PACKAGE_VENDOR "device-agent developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Resident agent of a Wi-Fi audio device: Wi-Fi join, credential provisioning, firmware updates")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "device-agent developers <device-agent@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DEVICE_AGENT_DEB_ARCH})
# Run-time library dependencies come from the binary itself (dpkg-shlibdeps reads its
# NEEDED entries and finds the armhf packages that hold them).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/conffiles)
include(CPack)

# The package's contents, and the init script's behaviour, are tested. Sanitizer builds
# make no package worth checking.
if(DEVICE_AGENT_TESTS AND DEVICE_AGENT_SANITIZE STREQUAL "")
  add_test(NAME packaging.deb_contents
    COMMAND ${CMAKE_SOURCE_DIR}/tests/packaging/deb_contents.sh
            ${CMAKE_BINARY_DIR} ${DEVICE_AGENT_DEB_ARCH})
  add_test(NAME packaging.init_script
    COMMAND ${CMAKE_SOURCE_DIR}/tests/packaging/init_script.sh
            ${CMAKE_SOURCE_DIR}/packaging/S50device-agent)
  set_tests_properties(packaging.deb_contents packaging.init_script
    PROPERTIES LABELS packaging)
  # cpack installs the whole build into its own staging tree: one at a time.
  set_tests_properties(packaging.deb_contents PROPERTIES RESOURCE_LOCK cpack TIMEOUT 300)
endif()
