# The application in each real tray host (tests/tray/hosts/HOST.sh), driven
# from outside by tests/tray/tray_host_test.sh: tray_host.HOST. Each starts
# its own display and buses; they run alone, as they click and take
# screenshots on a loaded machine. A host whose packages are missing skips.
if(TARGET WistmoorAuth)
  file(GLOB tray_host_adapters RELATIVE ${CMAKE_CURRENT_LIST_DIR}/hosts ${CMAKE_CURRENT_LIST_DIR}/hosts/*.sh)
  foreach(adapter ${tray_host_adapters})
    string(REGEX REPLACE "\\.sh$" "" host ${adapter})
    add_test(NAME tray_host.${host} COMMAND ${CMAKE_CURRENT_LIST_DIR}/tray_host_test.sh ${host})
    set_tests_properties(tray_host.${host} PROPERTIES
      ENVIRONMENT "WISTMOOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
      SKIP_RETURN_CODE 77 RUN_SERIAL TRUE TIMEOUT 240 LABELS tray)
  endforeach()
endif()
