# Installs what WistmoorAuth needs beside its program: the information
# dictionary, the desktop entry that makes it the handler of
# "wistmoor-auth:" URLs (the provider's redirect after a browser sign-in),
# the autostart entry that starts it at login, and its tray icon.
set(WISTMOOR_AUTH_EXEC "${CMAKE_INSTALL_FULL_BINDIR}/WistmoorAuth")
configure_file(${CMAKE_CURRENT_LIST_DIR}/WistmoorAuth.desktop.in
               ${CMAKE_BINARY_DIR}/packaging/WistmoorAuth.desktop @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/WistmoorAuth-autostart.desktop.in
               ${CMAKE_BINARY_DIR}/packaging/autostart/WistmoorAuth.desktop @ONLY)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/info.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/wistmoor-auth)
install(FILES ${CMAKE_BINARY_DIR}/packaging/WistmoorAuth.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/icons/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# Desktops read autostart entries from /etc/xdg/autostart only (the system's
# XDG_CONFIG_DIRS), also for programs under /usr/local; other prefixes (a
# user's own, say) keep the entry beside the program.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(WISTMOOR_AUTOSTART_DIR "/etc/xdg/autostart")
else()
  set(WISTMOOR_AUTOSTART_DIR "${CMAKE_INSTALL_SYSCONFDIR}/xdg/autostart")
endif()
install(FILES ${CMAKE_BINARY_DIR}/packaging/autostart/WistmoorAuth.desktop
        DESTINATION ${WISTMOOR_AUTOSTART_DIR})
