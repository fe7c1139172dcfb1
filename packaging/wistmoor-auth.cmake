# Installs what WistmoorAuth needs beside its program: the information
# dictionary and the desktop entry that makes it the handler of
# "wistmoor-auth:" URLs (the provider's redirect after a browser sign-in).
set(WISTMOOR_AUTH_EXEC "${CMAKE_INSTALL_FULL_BINDIR}/WistmoorAuth")
configure_file(${CMAKE_CURRENT_LIST_DIR}/WistmoorAuth.desktop.in
               ${CMAKE_BINARY_DIR}/packaging/WistmoorAuth.desktop @ONLY)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/info.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/wistmoor-auth)
install(FILES ${CMAKE_BINARY_DIR}/packaging/WistmoorAuth.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
