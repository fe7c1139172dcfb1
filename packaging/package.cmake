# The Debian package of both programs: what `cmake --install` puts under the
# prefix, with the shared libraries it needs computed by dpkg-shlibdeps, so
# that `apt install ./wistmoor-desktop_*.deb` is the whole install.
# scripts/package.sh builds it from a build tree configured for /usr, where
# Debian policy wants a package's files and where dpkg's triggers register
# the desktop entry and the icon.
include(${CMAKE_CURRENT_LIST_DIR}/documents.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wistmoor-desktop)
set(CPACK_PACKAGE_VENDOR "Zornik")
set(CPACK_PACKAGE_CONTACT "Wistmoor desktop team <desktop@wistmoor.zornik.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MCP proxy and sign-in tray app for the Wistmoor knowledge base")
set(CPACK_PACKAGE_DESCRIPTION "wistmoor-proxy is a stdio MCP server that relays a desktop AI assistant's
messages to the Wistmoor knowledge-base server with the user's access
token. WistmoorAuth is a tray application that signs the user in (OpenID
Connect with PKCE), keeps the tokens in the desktop keyring and shows the
server's state.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not libraries, but what the programs need at run time: the desktop's URL
# handling (xdg-open; desktop-file-utils, whose dpkg trigger writes the
# mimeinfo.cache through which GIO finds the wistmoor-auth: handler), and a
# keyring (any Secret Service will do).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils, desktop-file-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager | keepassxc, libsecret-tools")
# The package holds exactly the installed tree, /etc/xdg/autostart included.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_LIST_DIR}/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
include(CPack)
