#!/bin/bash
# Removes the application, its preferences and its support files.
echo "uninstall_pellar.sh: not built yet" >&2
exit 1
