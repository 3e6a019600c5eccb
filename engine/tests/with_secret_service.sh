#!/bin/sh
# Runs a command inside a private D-Bus session with gnome-keyring's Secret Service unlocked,
# so keychain tests talk to a real Secret Service without a display and without touching the
# user's own keyring.
set -eu
exec dbus-run-session -- sh -c '
  export HOME="$(mktemp -d)"
  export XDG_DATA_HOME="$HOME/.local/share" XDG_RUNTIME_DIR="$HOME/run"
  mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  eval "$(printf "test-password" | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
  export GNOME_KEYRING_CONTROL
  status=0
  "$@" || status=$?
  rm -rf "$HOME"
  exit "$status"
' sh "$@"
