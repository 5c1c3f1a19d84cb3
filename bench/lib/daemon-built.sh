# The daemon and its keychain tool built when the build folder lacks them. Source after
# tests/peer/lib/daemon.sh with `top` set to the repository.
if [ ! -x "$BRANTEL_BUILD_DIR/daemon/brantel-daemon" ] || [ ! -x "$BRANTEL_BUILD_DIR/platform/brantel-security" ]; then
  cmake -S "$top" -B "$BRANTEL_BUILD_DIR" -G Ninja >/dev/null
  ninja -C "$BRANTEL_BUILD_DIR" -j3 brantel-daemon brantel-security
fi
