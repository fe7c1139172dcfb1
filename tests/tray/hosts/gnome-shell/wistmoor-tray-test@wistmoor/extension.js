// Test sessions only: the tray tests find the indicator's actor, click it
// with a virtual pointer and count menus and windows through the shell's
// Eval method, and take screenshots, which the shell allows only in unsafe
// mode.
/* exported init */

function init() {
  return {
    enable() {
      global.context.unsafe_mode = true;
    },
    disable() {
      global.context.unsafe_mode = false;
    },
  };
}
