# What the programs install for people to read: the proxy's manual page,
# and the copyright and change log in the package's documentation folder
# (WistmoorAuth's manual page is installed with the application).
include(${CMAKE_CURRENT_LIST_DIR}/gzip.cmake)

set(WISTMOOR_MAN_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/man/wistmoor-proxy.1.in
               ${CMAKE_BINARY_DIR}/packaging/man/wistmoor-proxy.1 @ONLY)
wistmoor_install_gzipped(${CMAKE_BINARY_DIR}/packaging/man/wistmoor-proxy.1 ${CMAKE_INSTALL_MANDIR}/man1)

set(WISTMOOR_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/wistmoor-desktop)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright DESTINATION ${WISTMOOR_DOC_DIR})
wistmoor_install_gzipped(${CMAKE_CURRENT_LIST_DIR}/debian/changelog ${WISTMOOR_DOC_DIR})
