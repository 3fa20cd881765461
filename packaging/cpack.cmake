# Debian packages: "rovuder" (the application) and "rovuder-service" (the reference service).
# Included at the end of the top-level CMakeLists.txt; build them with
#   cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build/package && (cd build/package && cpack -G DEB)
include(${CMAKE_CURRENT_LIST_DIR}/QmlDepends.cmake)

set(_pkg ${CMAKE_CURRENT_LIST_DIR})
set(_out ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_out})
# Debian wants the change log compressed, reproducibly.
add_custom_command(OUTPUT ${_out}/changelog.gz
  COMMAND gzip -9nc ${_pkg}/changelog > ${_out}/changelog.gz
  DEPENDS ${_pkg}/changelog)
add_custom_target(rovuder_changelog ALL DEPENDS ${_out}/changelog.gz)

install(FILES ${_pkg}/app/copyright ${_out}/changelog.gz ${PROJECT_SOURCE_DIR}/assets/fonts/LICENSE-Inter.txt
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/rovuder COMPONENT app)
set(CPACK_COMPONENTS_ALL app)
if(TARGET rovuder-service)
  install(FILES ${_pkg}/service/copyright ${_out}/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/rovuder-service COMPONENT service)
  list(APPEND CPACK_COMPONENTS_ALL service)
  file(WRITE ${_out}/conffiles "${CMAKE_INSTALL_FULL_SYSCONFDIR}/rovuder-service/rovuder-service.conf\n")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rovuder)
set(CPACK_PACKAGE_VENDOR "Rovuder")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Rovuder packaging <${ROVUDER_SUPPORT_EMAIL}>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

rovuder_qml_depends(_qml_packages)
# Loaded at run time, so dpkg-shlibdeps cannot see them: the X11 platform plugin, the QML modules,
# the folder model that Qt's own file dialog needs (dialogimagepicker.cpp), and libmpv, which
# start-up opens and cannot go on without.
set(_app_depends qt6-qpa-plugins qml6-module-qt-labs-folderlistmodel libmpv2 ${_qml_packages})
list(JOIN _app_depends ", " _app_depends)
set(CPACK_DEBIAN_APP_PACKAGE_NAME rovuder)
set(CPACK_DEBIAN_APP_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "${_app_depends}")
set(CPACK_DEBIAN_APP_PACKAGE_RECOMMENDS "dbus-user-session, gnome-keyring, fonts-noto-color-emoji")
set(CPACK_DEBIAN_APP_PACKAGE_SUGGESTS "qt6-wayland")
set(CPACK_COMPONENT_APP_DESCRIPTION "Telephone number and e-mail lookup\n\
Rovuder looks up a telephone number or an e-mail address against the Rovuder\n\
lookup service and shows its report, keeps the user's profile there and gives\n\
reminder notifications.")

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME rovuder-service)
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION net)
# adduser and openssl for the maintainer scripts (setpriv and deb-systemd-helper are essential).
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "adduser, openssl")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
  ${_out}/conffiles ${_pkg}/service/postinst ${_pkg}/service/prerm ${_pkg}/service/postrm)
set(CPACK_COMPONENT_SERVICE_DESCRIPTION "Reference lookup service of Rovuder\n\
An HTTPS service answering the Rovuder application: telephone numbers checked\n\
with libphonenumber, a directory and spam reports kept in SQLite or PostgreSQL,\n\
e-mail addresses verified by DNS and SMTP. Runs as a sandboxed systemd service.")

include(CPack)
