# wistmoor-proxy: unit tests of its pieces, and the built program against a
# scripted HTTP server with the real keyring.
wistmoor_add_gtest(proxy_unit_tests
  SOURCES
    unit/common/byte_buffer_test.cc
    unit/common/curl_url_test.cc
    unit/common/stream_io_test.cc
    unit/common/text_test.cc
    unit/common/url_policy_test.cc
    unit/proxy/command_line_test.cc
    unit/proxy/event_stream_test.cc
    unit/proxy/jsonrpc_error_test.cc
    unit/proxy/line_reader_test.cc
    unit/proxy/output_test.cc
    unit/proxy/relay_loop_test.cc
    unit/proxy/request_metadata_test.cc
  LIBS wistmoor_proxy_core
  PROPERTIES LABELS proxy)

# Writes the token and device items that other suites use too.
wistmoor_add_gtest(proxy_integration_tests
  SOURCES
    integration/common/http_client_test.cc
    integration/proxy/concurrency_test.cc
    integration/proxy/relay_test.cc
    integration/proxy/revisions_test.cc
    integration/proxy/server_url_test.cc
    integration/common/secret_lookup_test.cc
  LIBS wistmoor_common wistmoor_testsupport
  PROPERTIES RESOURCE_LOCK wistmoor_keyring LABELS proxy)
add_dependencies(proxy_integration_tests wistmoor-proxy)

# The built proxy against the dev stack (devstack/install.sh) in the session
# of scripts/session.sh; writes the keyring items.
wistmoor_add_gtest(proxy_devstack_tests
  SOURCES
    integration/proxy/devstack_test.cc
    support/devstack.cc
  LIBS wistmoor_common wistmoor_testsupport
  PROPERTIES RESOURCE_LOCK wistmoor_keyring TIMEOUT 240 LABELS proxy)
add_dependencies(proxy_devstack_tests wistmoor-proxy)
