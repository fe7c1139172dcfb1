#!/usr/bin/env python3
"""Counts the xdg popups (menus) a Wayland client has open now, from its
protocol trace (WAYLAND_DEBUG=1): popups it created and has not destroyed,
and that the compositor has not dismissed."""
import re
import sys

created = re.compile(r"-> xdg_surface@\d+\.get_popup\(new id xdg_popup@(\d+)")
destroyed = re.compile(r"-> xdg_popup@(\d+)\.destroy\(")
dismissed = re.compile(r"xdg_popup@(\d+)\.popup_done\(")

open_popups = set()
with open(sys.argv[1], errors="replace") as trace:
    for line in trace:
        if match := created.search(line):
            open_popups.add(match.group(1))
        elif match := destroyed.search(line) or dismissed.search(line):
            open_popups.discard(match.group(1))
print(len(open_popups))
