# Sourced by the wine end-to-end scripts: the scale simulator, a Linux program, from the Linux
# build of the same tree (built when missing). Needs ZELTO_SOURCE_DIR; sets `sim`.
#   start_scale_sim OUT [scale-sim options...]
# starts it in the background with its output in OUT, sets `sim_pid` and `sim_pty` (the PTY the
# simulator linked), and fails when it did not come up.

sim="${ZELTO_SOURCE_DIR:?}/build/linux/bin/scale-sim"
if [ ! -x "$sim" ]; then
  if [ ! -f "$ZELTO_SOURCE_DIR/build/linux/build.ninja" ]; then cmake --preset linux -S "$ZELTO_SOURCE_DIR" >/dev/null; fi
  cmake --build "$ZELTO_SOURCE_DIR/build/linux" --target scale-sim >/dev/null
fi

start_scale_sim() {
  local out=$1
  shift
  "$sim" "$@" >"$out" 2>&1 </dev/null &
  sim_pid=$!
  for _ in $(seq 1 300); do
    grep -q ' -> ' "$out" 2>/dev/null && break
    sleep 0.1
  done
  sim_pty="$(sed -n 's/^.* -> //p' "$out")"
  [ -n "$sim_pty" ] || { echo "scale-sim did not start" >&2; exit 1; }
}
