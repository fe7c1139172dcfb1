# WistmoorAuth tests: unit tests of the core on a manual clock and an
# in-memory store (with real HTTP servers on 127.0.0.1 where the core talks
# HTTP), and integration tests against the session's real keyring, D-Bus and
# the dev stack.
add_library(wistmoor_app_testsupport STATIC
  support/app_controller_rig.cc
  support/app_manual_event_loop.cc
  support/devstack.cc
  support/app_memory_secret_store.cc
  support/app_sign_in_rig.cc
)
target_include_directories(wistmoor_app_testsupport PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(wistmoor_app_testsupport PUBLIC wistmoor_app_core wistmoor_testsupport Threads::Threads)

wistmoor_add_gtest(app_unit_tests
  SOURCES
    unit/app/core/signin/browser_auth_session_test.cc
    unit/app/core/signin/callback_url_test.cc
    unit/app/core/server/health_check_stateless_test.cc
    unit/app/core/settings/info_dictionary_test.cc
    unit/app/core/credentials/jwt_helper_test.cc
    unit/app/core/shared/line_log_test.cc
    unit/app/core/credentials/keychain_helper_test.cc
    unit/app/core/server/knowledge_stats_test.cc
    unit/app/core/server/log_excerpt_test.cc
    unit/app/core/server/mcp_client_test.cc
    unit/app/core/server/mcp_response_test.cc
    unit/app/core/push/notification_response_test.cc
    unit/app/core/signin/oauth_manager_test.cc
    unit/app/core/signin/pkce_test.cc
    unit/app/core/push/push_manager_test.cc
    unit/app/core/server/stateless_mcp_test.cc
    unit/app/core/status/status_bar_controller_test.cc
    unit/app/core/status/status_menu_test.cc
    unit/app/core/signin/token_redirect_test.cc
    unit/app/core/status/wake_catch_up_test.cc
  LIBS wistmoor_app_core wistmoor_app_testsupport wistmoor_testsupport
  PROPERTIES LABELS app)
# One test runs the program to see it refuse its settings at launch.
add_dependencies(app_unit_tests WistmoorAuth)

# Writes the same keyring items as the end-to-end tests.
wistmoor_add_gtest(app_keychain_store_tests
  SOURCES integration/app/linux/keyring/keychain_store_test.cc
  LIBS wistmoor_app_linux wistmoor_testsupport
  PROPERTIES RESOURCE_LOCK wistmoor_keyring LABELS app)

wistmoor_add_gtest(app_linux_layer_tests
  SOURCES integration/app/linux/linux_layer_test.cc support/notification_server.h
  LIBS wistmoor_app_linux wistmoor_testsupport
  PROPERTIES LABELS app)
set_target_properties(app_linux_layer_tests PROPERTIES AUTOMOC ON)
add_dependencies(app_linux_layer_tests WistmoorAuth)

# Needs the dev stack (devstack/install.sh) and the session of
# scripts/session.sh; writes the keyring items.
wistmoor_add_gtest(app_sign_in_tests
  SOURCES integration/app/core/signin/sign_in_test.cc
  LIBS wistmoor_app_linux wistmoor_app_testsupport wistmoor_testsupport
  PROPERTIES RESOURCE_LOCK wistmoor_keyring TIMEOUT 120 LABELS app)
add_dependencies(app_sign_in_tests WistmoorAuth)

# The status controller against the dev stack; writes the keyring items.
wistmoor_add_gtest(app_status_tests
  SOURCES integration/app/core/status/status_controller_devstack_test.cc
  LIBS wistmoor_app_linux wistmoor_app_testsupport wistmoor_testsupport
  PROPERTIES RESOURCE_LOCK wistmoor_keyring TIMEOUT 120 LABELS app)

# Sleep and wake: a private system bus with a stand-in logind (dbus-daemon);
# the program's part needs the dev stack and the session of
# scripts/session.sh, and writes the keyring items.
wistmoor_add_gtest(app_sleep_wake_tests
  SOURCES integration/app/linux/desktop/sleep_wake_test.cc support/login1_stand_in.cc support/private_system_bus.cc
  LIBS wistmoor_app_linux wistmoor_app_testsupport wistmoor_testsupport
  PROPERTIES RESOURCE_LOCK wistmoor_keyring TIMEOUT 120 LABELS app)
add_dependencies(app_sleep_wake_tests WistmoorAuth)

# Renewal while the provider is out of reach: the dev stack behind a link the
# test cuts, a stand-in NetworkManager on a private system bus
# (dbus-daemon), the session of scripts/session.sh; writes the keyring items.
wistmoor_add_gtest(app_renewal_outage_tests
  SOURCES integration/app/core/signin/renewal_outage_test.cc support/network_manager_stand_in.cc support/private_system_bus.cc
  LIBS wistmoor_app_linux wistmoor_app_testsupport wistmoor_testsupport
  PROPERTIES RESOURCE_LOCK wistmoor_keyring TIMEOUT 180 LABELS app)
add_dependencies(app_renewal_outage_tests WistmoorAuth)

# Shows status menus in the tray for the tray tests (tests/support).
add_executable(tray_menu_host support/tray_menu_host.cc)
set_target_properties(tray_menu_host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(tray_menu_host PRIVATE wistmoor_app_linux)

# Needs the desktop session (scripts/session.sh --desktop): a virtual
# display with a tray panel, which the tests stop and start; they write the
# keyring items too, so they run alone.
wistmoor_add_gtest(app_tray_tests
  SOURCES
    integration/app/linux/tray/click_test.cc
    integration/app/linux/tray/day_run_test.cc
    integration/app/linux/tray/icon_test.cc
    integration/app/linux/tray/keyring_outage_test.cc
    integration/app/linux/tray/menu_test.cc
    integration/app/linux/tray/panel_restart_test.cc
    integration/app/linux/tray/quit_test.cc
    support/notification_server.h
    support/tray_app.h
    support/tray_panel.h
  LIBS wistmoor_app_linux wistmoor_app_testsupport wistmoor_testsupport
  PROPERTIES RUN_SERIAL TRUE TIMEOUT 600 LABELS app)
set_target_properties(app_tray_tests PROPERTIES AUTOMOC ON)
add_dependencies(app_tray_tests tray_menu_host WistmoorAuth)
