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
  # The daemon claims the Secret Service name after it has returned. Until it has, a client would
  # make the bus start a second, locked daemon that asks for a password on a display.
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ]; then
      echo "with_secret_service: the keyring daemon did not take the Secret Service name" >&2
      exit 1
    fi
    sleep 0.1
  done
  status=0
  "$@" || status=$?
  rm -rf "$HOME"
  exit "$status"
' sh "$@"
