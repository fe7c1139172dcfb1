# What the tray host sessions (x11_session.sh, wayland_session.sh) share of
# how the desktop looks and what it finds, as the driver asks through the
# environment:
#   TRAY_HOST_THEME     light (the default) or dark: the GTK theme's variant,
#                       read from settings.ini as GTK does with no settings
#                       daemon (the menus of GTK hosts follow it; Plasma's
#                       adapter sets its own colour scheme)
#   TRAY_HOST_SCALE     the screen's scale (1 unless set): GTK and Qt draw
#                       at that many device pixels a logical pixel, as
#                       on a HiDPI screen; on X11 the session's environment
#                       says so, a Wayland compositor tells its clients
#   TRAY_HOST_DATA_DIR  a folder laid out as an install's share/ (icons/...):
#                       first of the session's XDG data directories, so the
#                       host and the application find named icons there as
#                       they would after an install

# The XDG_DATA_DIRS line of the session's environment.
session_data_dirs() {
  echo "XDG_DATA_DIRS=${TRAY_HOST_DATA_DIR:+$TRAY_HOST_DATA_DIR:}/usr/local/share:/usr/share"
}

# The lines of an X11 session's environment that scale what GTK and Qt
# draw.
session_scale() {
  [[ ${TRAY_HOST_SCALE:-1} == 1 ]] && return 0
  echo "GDK_SCALE=$TRAY_HOST_SCALE"
  echo "QT_SCALE_FACTOR=$TRAY_HOST_SCALE"
}

# Writes the GTK settings of the theme into the config folder $1.
write_theme_settings() {
  local config=$1
  case ${TRAY_HOST_THEME:-light} in
    light) return 0 ;;
    dark) ;;
    *) echo "TRAY_HOST_THEME is light or dark, not ${TRAY_HOST_THEME}" >&2; return 1 ;;
  esac
  mkdir -p "$config/gtk-3.0"
  printf '[Settings]\ngtk-theme-name=Adwaita\ngtk-application-prefer-dark-theme=1\n' >"$config/gtk-3.0/settings.ini"
}
