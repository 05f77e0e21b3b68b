#!/usr/bin/python3
# Prints, as JSON, what assistive technology sees of one application on the
# accessibility bus: every node under its windows, depth first, with its
# role, name, description and whether it has the focus. With --press, does
# what a screen reader's user does to the first button of that name instead.
#
#   accessible-tree.py APPLICATION_NAME [--press BUTTON_NAME]
import json
import sys

import pyatspi

MAX_DEPTH = 40
MAX_NODES = 5000


def states_of(node):
    states = node.getState()
    return {
        "focused": states.contains(pyatspi.STATE_FOCUSED),
    }


def walk(application):
    nodes = []
    pending = [(application.getChildAtIndex(i), 0, i) for i in
               reversed(range(application.childCount))]
    while pending and len(nodes) < MAX_NODES:
        node, depth, window = pending.pop()
        if node is None:
            continue
        entry = {"depth": depth, "window": window, "role": node.getRoleName(),
                 "name": node.name or "", "description": node.description or ""}
        entry.update(states_of(node))
        nodes.append(entry)
        if depth < MAX_DEPTH:
            pending.extend((node.getChildAtIndex(i), depth + 1, window)
                           for i in reversed(range(node.childCount)))
    return nodes


def press(application, name):
    pending = [application]
    seen = 0
    while pending and seen < MAX_NODES:
        node = pending.pop()
        seen += 1
        if node is None:
            continue
        if node.getRoleName() == "push button" and node.name == name:
            node.queryAction().doAction(0)
            return 0
        pending.extend(node.getChildAtIndex(i) for i in range(node.childCount))
    print("no button named " + name, file=sys.stderr)
    return 1


def main():
    wanted = sys.argv[1]
    for application in pyatspi.Registry.getDesktop(0):
        if application is not None and application.name == wanted:
            if len(sys.argv) > 3 and sys.argv[2] == "--press":
                return press(application, sys.argv[3])
            json.dump(walk(application), sys.stdout)
            return 0
    print("no application named " + wanted, file=sys.stderr)
    return 1


sys.exit(main())
