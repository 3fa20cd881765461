# Installation of the application: included from the top-level CMakeLists.txt.
include(GNUInstallDirs)
set(_pkg ${PROJECT_SOURCE_DIR}/packaging/app)
install(TARGETS rovuder rovuder-store-token rovuder-reminders
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app BUNDLE DESTINATION . COMPONENT app)
install(FILES ${_pkg}/${ROVUDER_DESKTOP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT app)
install(FILES ${_pkg}/${ROVUDER_DESKTOP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT app)
foreach(size 16 22 24 32 48 64 128 256 512)
  install(FILES ${PROJECT_SOURCE_DIR}/assets/icons/hicolor/${size}x${size}/rovuder.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME ${ROVUDER_DESKTOP_ID}.png
    COMPONENT app)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/assets/icons/rovuder.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${ROVUDER_DESKTOP_ID}.svg COMPONENT app)
