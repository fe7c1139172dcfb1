"""Reads the application's open menu over AT-SPI the way a screen reader
meets it: a menu that pops up is no child of the application's accessible
tree, so a reader learns of it by the focus of its rows. This opens the menu
with the command given, moves to its first row that can be chosen with the
Down key, takes the menu of the row that got the focus, and compares its
rows with the expected ones.

  menu_accessibility.py PID EXPECTED COMMAND...

PID is the application's process; EXPECTED a file of the expected rows, one
a line: ROLE|STATE|NAME, ROLE as AT-SPI names it ("menu item", "separator"),
STATE "enabled" or "disabled". Prints what it read; exit status 0 when the
rows match, 1 otherwise. Runs in the session (its bus and display) with the
system's Python, where python3-pyatspi is installed.
"""
import subprocess
import sys

import pyatspi
from gi.repository import GLib

pid = int(sys.argv[1])
with open(sys.argv[2], encoding="utf-8") as f:
    expected = [tuple(line.rstrip("\n").split("|", 2)) for line in f if line.strip()]
command = sys.argv[3:]
read = None
problem = "no row of the application's menu got the focus within 15 s"


def describe(row):
    state = "enabled" if row.getState().contains(pyatspi.STATE_ENABLED) else "disabled"
    return (row.getRoleName(), state, row.name)


def on_focus(event):
    global read, problem
    source = event.source
    if read is not None or event.detail1 != 1 or source is None:
        return
    if source.get_process_id() != pid or source.getRole() != pyatspi.ROLE_MENU_ITEM:
        return
    menu = source.parent
    if menu is None or menu.getRole() != pyatspi.ROLE_POPUP_MENU:
        problem = "the focused row %r is in no popup menu" % source.name
    else:
        read = [describe(row) for row in menu]
    pyatspi.Registry.stop()


def open_menu():
    global problem
    if subprocess.run(command).returncode != 0:
        problem = "the menu was not opened: %s failed" % " ".join(command)
        pyatspi.Registry.stop()
        return False
    # The first row that can be chosen takes the focus, as from the keyboard.
    GLib.timeout_add(1000, lambda: subprocess.run(["xdotool", "key", "Down"]) and False)
    return False


pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
# The application hears of the listener over the bus before the click.
GLib.timeout_add(500, open_menu)
GLib.timeout_add(15000, lambda: pyatspi.Registry.stop() or False)
pyatspi.Registry.start()

if read is None:
    print(problem)
    sys.exit(1)
print("rows read over AT-SPI:")
for row in read:
    print("  %s|%s|%s" % row)
if read != expected:
    print("expected:")
    for row in expected:
        print("  %s|%s|%s" % row)
    sys.exit(1)
