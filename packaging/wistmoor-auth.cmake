# Installs what WistmoorAuth needs beside its program: the information
# dictionary, the desktop entry that makes it the handler of
# "wistmoor-auth:" URLs (the provider's redirect after a browser sign-in),
# the autostart entry that starts it at login, its tray icon and its manual
# page.
include(${CMAKE_CURRENT_LIST_DIR}/gzip.cmake)

install(FILES ${CMAKE_CURRENT_LIST_DIR}/info.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/wistmoor-auth)
install(DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/icons/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# The manual page names the paths of the configured prefix.
set(WISTMOOR_MAN_DATADIR "${CMAKE_INSTALL_FULL_DATADIR}")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(WISTMOOR_MAN_AUTOSTARTDIR "/etc/xdg/autostart")
else()
  set(WISTMOOR_MAN_AUTOSTARTDIR "${CMAKE_INSTALL_PREFIX}/etc/xdg/autostart")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/man/WistmoorAuth.1.in
               ${CMAKE_BINARY_DIR}/packaging/man/WistmoorAuth.1 @ONLY)
wistmoor_install_gzipped(${CMAKE_BINARY_DIR}/packaging/man/WistmoorAuth.1 ${CMAKE_INSTALL_MANDIR}/man1)

# The desktop entries are written when installing, for the prefix installed
# to (`cmake --install build --prefix DIR` included): GIO ignores an entry
# whose program does not exist.
install(CODE "
  set(wistmoor_bindir \"${CMAKE_INSTALL_BINDIR}\")
  set(wistmoor_datadir \"${CMAKE_INSTALL_DATADIR}\")
  set(wistmoor_templates \"${CMAKE_CURRENT_LIST_DIR}\")
  set(wistmoor_entries \"${CMAKE_BINARY_DIR}/packaging/entries\")
")
install(CODE [[
  cmake_path(ABSOLUTE_PATH wistmoor_bindir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE bindir)
  cmake_path(ABSOLUTE_PATH wistmoor_datadir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE datadir)
  set(WISTMOOR_AUTH_EXEC "${bindir}/WistmoorAuth")
  configure_file("${wistmoor_templates}/WistmoorAuth.desktop.in"
                 "${wistmoor_entries}/WistmoorAuth.desktop" @ONLY)
  configure_file("${wistmoor_templates}/WistmoorAuth-autostart.desktop.in"
                 "${wistmoor_entries}/autostart/WistmoorAuth.desktop" @ONLY)
  set(applications "${datadir}/applications")
  file(INSTALL "${wistmoor_entries}/WistmoorAuth.desktop" DESTINATION "${applications}")

  # Desktops read autostart entries from /etc/xdg/autostart only (the
  # system's XDG_CONFIG_DIRS), also for programs under /usr/local; other
  # prefixes (a user's own, say) keep the entry beside the program.
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
    set(autostart "/etc/xdg/autostart")
  else()
    set(autostart "${CMAKE_INSTALL_PREFIX}/etc/xdg/autostart")
  endif()
  file(INSTALL "${wistmoor_entries}/autostart/WistmoorAuth.desktop" DESTINATION "${autostart}")

  # GIO (GNOME, and Firefox through it) finds a URL handler only in the
  # applications folder's mimeinfo.cache, which update-desktop-database
  # writes. dpkg's trigger does that for /usr/share/applications; an install
  # from the build tree does it here. A staged install (DESTDIR: the Debian
  # package, a distribution's build) leaves it to the system the files end
  # up on.
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    message(STATUS "Staged install: not updating the desktop database of ${applications}")
  else()
    find_program(update_desktop_database update-desktop-database)
    if(update_desktop_database)
      message(STATUS "Updating the desktop database: ${applications}")
      execute_process(COMMAND "${update_desktop_database}" "${applications}" RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(WARNING "update-desktop-database ${applications} failed: desktops may not find the wistmoor-auth: handler")
      endif()
    else()
      message(WARNING "update-desktop-database not found (package desktop-file-utils): "
                      "GNOME and Firefox will not find the wistmoor-auth: handler until it runs on ${applications}")
    endif()
  endif()
]])
