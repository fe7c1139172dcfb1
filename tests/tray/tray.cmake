# The application in each real tray host (tests/tray/hosts/HOST.sh), driven
# from outside by tests/tray/tray_host_test.sh: tray_host.HOST. Each starts
# its own display and buses; they run alone, as they click and take
# screenshots on a loaded machine. A host whose packages are missing skips.
#
# The hosts of wistmoor_tray_hosts_both_passes carry the label
# tray_host_both_passes, the others tray_host_normal_pass: .ci/run's
# sanitized pass runs only the former (the application under the sanitizers
# on Wayland and in an XEmbed tray, where it draws its own menu), the normal
# pass all of them.
#
# The hosts of wistmoor_tray_hosts_dark, whose menus follow the GTK theme,
# also run as tray_host.HOST.dark, in the normal pass: the clicks and the
# menus' contrast with the theme's dark variant (Plasma's Breeze Dark
# colour scheme, LXQt's dark theme). GNOME Shell's menus are dark in any
# case; Qt's own menus follow none of these.
set(wistmoor_tray_hosts_both_passes sway-waybar xembed)
set(wistmoor_tray_hosts_dark xfce4-panel lxqt-panel sway-waybar plasma mate-panel cinnamon)
# And those of wistmoor_tray_hosts_scaled as tray_host.HOST.scaled: the
# session drawn at twice the size, as on a HiDPI screen.
set(wistmoor_tray_hosts_scaled xfce4-panel sway-waybar gnome-shell)
if(TARGET WistmoorAuth)
  file(GLOB tray_host_adapters RELATIVE ${CMAKE_CURRENT_LIST_DIR}/hosts ${CMAKE_CURRENT_LIST_DIR}/hosts/*.sh)
  foreach(adapter ${tray_host_adapters})
    string(REGEX REPLACE "\\.sh$" "" host ${adapter})
    if(host IN_LIST wistmoor_tray_hosts_both_passes)
      set(pass_label tray_host_both_passes)
    else()
      set(pass_label tray_host_normal_pass)
    endif()
    add_test(NAME tray_host.${host} COMMAND ${CMAKE_CURRENT_LIST_DIR}/tray_host_test.sh ${host})
    set_tests_properties(tray_host.${host} PROPERTIES LABELS "tray;${pass_label}")
    set(variants tray_host.${host})
    foreach(variant dark scaled)
      if(host IN_LIST wistmoor_tray_hosts_${variant})
        add_test(NAME tray_host.${host}.${variant} COMMAND ${CMAKE_CURRENT_LIST_DIR}/tray_host_test.sh ${host} ${variant})
        set_tests_properties(tray_host.${host}.${variant} PROPERTIES LABELS "tray;tray_host_normal_pass")
        list(APPEND variants tray_host.${host}.${variant})
      endif()
    endforeach()
    set_tests_properties(${variants} PROPERTIES
      ENVIRONMENT "WISTMOOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
      SKIP_RETURN_CODE 77 RUN_SERIAL TRUE TIMEOUT 240)
  endforeach()
endif()
