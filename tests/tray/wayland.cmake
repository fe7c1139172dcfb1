# The app in the Wayland tray hosts, tray_host.sway-waybar and
# tray_host.gnome-shell, through tests/tray/wayland_tray_test.sh. Where the
# driver of every host (tests/tray/tray_host_test.sh) is present, it runs
# these hosts too and this file registers nothing.
if(TARGET WistmoorAuth AND NOT EXISTS ${CMAKE_CURRENT_LIST_DIR}/tray_host_test.sh)
  foreach(host sway-waybar gnome-shell)
    add_test(NAME tray_host.${host} COMMAND ${CMAKE_CURRENT_LIST_DIR}/wayland_tray_test.sh ${host})
    set_tests_properties(tray_host.${host} PROPERTIES
      ENVIRONMENT "WISTMOOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
      SKIP_RETURN_CODE 77 RUN_SERIAL TRUE TIMEOUT 300 LABELS tray)
  endforeach()
endif()
