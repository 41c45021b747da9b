# Shared by run.sh, test.sh and package.sh (sourced, not run). Expects ROOT to be set.
#
# The Debian packages are installed as root; building and running happen as the person's own
# user, so that the build folders stay theirs and the program finds their session bus and tray.

# Installs the missing Debian packages of a set (build: building, the demo and the package;
# test: those and the test tools; see deps.sh): directly as root, through sudo as a user.
# Usage: ensure_deps build|test
ensure_deps() {
  local set=$1
  if [ "$(id -u)" -eq 0 ]; then
    bash "$ROOT/scripts/deps.sh" "$set"
    return
  fi
  if bash "$ROOT/scripts/deps.sh" "$set" 2>/dev/null; then
    return
  fi
  if command -v sudo >/dev/null 2>&1; then
    echo "Installing the missing Debian packages with sudo (scripts/deps.sh $set)." >&2
    sudo bash "$ROOT/scripts/deps.sh" "$set"
  else
    bash "$ROOT/scripts/deps.sh" "$set" || true
    echo "Run scripts/deps.sh as root first (su -c 'bash scripts/deps.sh $set'), then this again." >&2
    exit 1
  fi
}

# Under sudo, in a checkout that belongs to the user who called sudo: runs this script again as
# that user (the packages are in by now), with their home, runtime folder and session bus.
# Elsewhere (a plain user, or root in a root-owned checkout) it returns and the script goes on.
# Usage: as_invoking_user "$0" "$@"
as_invoking_user() {
  if [ "$(id -u)" -ne 0 ] || [ -z "${SUDO_USER:-}" ] || [ "$SUDO_USER" = root ]; then
    return
  fi
  local owner
  owner=$(stat -c %U "$ROOT")
  if [ "$owner" != "$SUDO_USER" ]; then
    return
  fi
  local uid home runtime
  uid=$(id -u "$SUDO_USER")
  home=$(getent passwd "$SUDO_USER" | cut -d: -f6)
  runtime="/run/user/$uid"
  local env=(HOME="$home" USER="$SUDO_USER" LOGNAME="$SUDO_USER")
  if [ -d "$runtime" ]; then
    env+=(XDG_RUNTIME_DIR="$runtime")
    # sudo drops the bus address; the user's session bus sits at its usual place.
    if [ -S "$runtime/bus" ]; then env+=(DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus"); fi
    if [ -n "${WAYLAND_DISPLAY:-}" ]; then env+=(WAYLAND_DISPLAY="$WAYLAND_DISPLAY"); fi
  fi
  if [ -z "${XAUTHORITY:-}" ] && [ -f "$home/.Xauthority" ]; then
    env+=(XAUTHORITY="$home/.Xauthority")
  fi
  echo "Packages installed; going on as $SUDO_USER." >&2
  local script=$1
  shift
  exec runuser -u "$SUDO_USER" -- env "${env[@]}" VANTEL_DEPS_DONE=1 bash "$script" "$@"
}
