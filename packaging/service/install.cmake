# Installation of the reference service: included at the end of service/CMakeLists.txt.
include(GNUInstallDirs)
set(SERVICE_EXEC_DIR "${CMAKE_INSTALL_PREFIX}/lib/rovuder-service")
set(SERVICE_CONF_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/rovuder-service")
set(SERVICE_SHARE_DIR "${CMAKE_INSTALL_FULL_DATADIR}/rovuder-service")
# Debian 12 keeps packaged units in /lib (lintian refuses /usr/lib/systemd/system there); Debian 13
# has moved them to /usr/lib (lintian refuses /lib there as an aliased location).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_unit_dir "/usr/lib/systemd/system")
  if(EXISTS /etc/os-release)
    file(STRINGS /etc/os-release _codename REGEX "^VERSION_CODENAME=")
    if(_codename STREQUAL "VERSION_CODENAME=bookworm")
      set(_unit_dir "/lib/systemd/system")
    endif()
  endif()
  set(ROVUDER_SYSTEMD_UNIT_DIR "${_unit_dir}" CACHE STRING "Where the service's systemd unit is installed")
else()
  set(ROVUDER_SYSTEMD_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" CACHE STRING
    "Where the service's systemd unit is installed")
endif()

set(_pkg ${PROJECT_SOURCE_DIR}/packaging/service)
set(_out ${CMAKE_CURRENT_BINARY_DIR}/packaging)
configure_file(${_pkg}/rovuder-service.service.in ${_out}/rovuder-service.service @ONLY)
configure_file(${_pkg}/rovuder-service.conf.in ${_out}/rovuder-service.conf @ONLY)
configure_file(${_pkg}/rovuder-service-admin.in ${_out}/rovuder-service-admin @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The carrier table is found beside the executable, so both live in one private folder.
install(TARGETS rovuder-service RUNTIME DESTINATION ${SERVICE_EXEC_DIR} COMPONENT service)
install(FILES ${ROVUDER_CARRIER_TABLE} DESTINATION ${SERVICE_EXEC_DIR} COMPONENT service)
install(PROGRAMS ${_out}/rovuder-service-admin DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT service)
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/data/ DESTINATION ${SERVICE_SHARE_DIR}/email-lists COMPONENT service)
install(FILES ${_out}/rovuder-service.conf DESTINATION ${SERVICE_CONF_DIR} COMPONENT service)
install(FILES ${_out}/rovuder-service.service DESTINATION ${ROVUDER_SYSTEMD_UNIT_DIR} COMPONENT service)
set(ROVUDER_SERVICE_UNIT_FILE ${_out}/rovuder-service.service CACHE INTERNAL "The configured systemd unit")
