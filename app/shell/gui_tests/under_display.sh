#!/usr/bin/env bash
# Runs a command under its own X server and D-Bus session, with its own XDG folders, so the
# application's windows, tray and single-instance name never meet another run's.
set -euo pipefail
home=$(mktemp -d /tmp/shell-gui.XXXXXX)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 -p "$home/runtime"
export XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
export XDG_RUNTIME_DIR=$home/runtime WEBKIT_DISABLE_DMABUF_RENDERER=1
xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$@"
