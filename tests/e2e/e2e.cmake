# End-to-end tests: Node's test runner drives wistmoor-proxy with the MCP
# SDK's client against the dev stack (devstack/, installed by
# devstack/install.sh). They need the private session of scripts/session.sh
# (session bus, unlocked keyring) that scripts/test.sh runs ctest in.
find_program(NODE_EXECUTABLE node)
if(NOT NODE_EXECUTABLE)
  message(WARNING "node not found: the end-to-end tests are not registered")
  return()
endif()

# First, with a clear message: the dev stack's packages are the ones its
# lockfile pins (devstack/install.sh, which scripts/test.sh runs before the
# session, where the npm cache of the user's home is out of reach).
add_test(NAME e2e.packages COMMAND ${PROJECT_SOURCE_DIR}/devstack/install.sh --check)
set_tests_properties(e2e.packages PROPERTIES
  FIXTURES_SETUP wistmoor_devstack_packages
  LABELS e2e)

set(wistmoor_e2e_tests devstack session sdk-v2 revisions concurrency conformance renewal sign-out unreachable tray
  renewal-answers callback-issuer)
foreach(name IN LISTS wistmoor_e2e_tests)
  add_test(NAME e2e.${name}
    COMMAND ${NODE_EXECUTABLE} --test --test-reporter=spec ${CMAKE_CURRENT_LIST_DIR}/${name}.test.mjs
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  # All of them write the same keyring items: never in parallel, also not
  # with other tests that use those items (RESOURCE_LOCK wistmoor_keyring).
  set_tests_properties(e2e.${name} PROPERTIES
    ENVIRONMENT "WISTMOOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin;WISTMOOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    RESOURCE_LOCK wistmoor_keyring
    FIXTURES_REQUIRED wistmoor_devstack_packages
    LABELS e2e
    TIMEOUT 120)
endforeach()

# The proxy started with the MCP SDK's default environment, the session bus
# at /run/user/UID/bus in a private mount namespace: its own bus and
# keyring, so it takes no lock.
#
# Parallel calls to an HTTP/2 server over TLS share one connection; the
# test's certificate is trusted in a private mount namespace only.
#
# Both need root (a mount namespace); they are skipped otherwise.
foreach(name IN ITEMS host-environment http2)
  add_test(NAME e2e.${name} COMMAND ${CMAKE_CURRENT_LIST_DIR}/${name}.sh
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(e2e.${name} PROPERTIES
    ENVIRONMENT "WISTMOOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin;WISTMOOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    FIXTURES_REQUIRED wistmoor_devstack_packages
    SKIP_RETURN_CODE 77
    LABELS e2e
    TIMEOUT 120)
endforeach()
# It reads the session's keyring, which other tests stop and lock.
set_tests_properties(e2e.http2 PROPERTIES RESOURCE_LOCK wistmoor_keyring)
