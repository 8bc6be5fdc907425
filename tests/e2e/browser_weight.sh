#!/usr/bin/env bash
# A real browser as a web page on another loopback origin would use the API: headless
# Chromium loads a page from a second local server that reads /api/scales with fetch and
# follows /events/weight with EventSource, and the page must show the simulated weight.
set -euo pipefail
: "${ZELTO_BIN_DIR:?}"
export LC_ALL=C

browser=$(command -v chromium || command -v chromium-browser || true)
[ -n "$browser" ] || { echo "FAIL: chromium is not installed (scripts/setup installs it)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/service.out" ] && { echo "--- service" >&2; tail -n 40 "$work/service.out" >&2; }
  exit 1
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
api_port=$(free_port)
page_port=$(free_port)

mkdir -p "$work/app" "$work/ports" "$work/site" "$work/profile"
cp "$ZELTO_BIN_DIR/ZeltoCOMService" "$work/app/"
printf '{"api_port": %s, "log_path": "%s/service.log"}' "$api_port" "$work" >"$work/app/config.json"

"$ZELTO_BIN_DIR/scale-sim" --port COM3 --com-dir "$work/ports" --format cas --weight 12.34 --rate 10 \
  </dev/null >"$work/sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -e "$work/ports/COM3" ] && break; sleep 0.1; done
[ -e "$work/ports/COM3" ] || fail "scale-sim did not create COM3"

# The service reads its stop from standard input: a pipe that stays open until the end.
mkfifo "$work/stdin"
(cd "$work/app" && ProgramData="$work/programdata" ZELTO_COM_DIR="$work/ports" \
  exec ./ZeltoCOMService <"$work/stdin" >"$work/service.out" 2>&1) &
pids+=($!)
exec 3>"$work/stdin"

# Wait until the scan attached the scale (bounded).
ready=0
for _ in $(seq 1 900); do
  if curl -sf "http://127.0.0.1:$api_port/api/scales/COM3/weight" >/dev/null 2>&1; then ready=1; break; fi
  sleep 0.2
done
[ "$ready" -eq 1 ] || fail "the weight route never answered 200"

cat >"$work/site/index.html" <<HTML
<!doctype html>
<html><head><meta charset="utf-8"><title>scale</title></head>
<body><pre id="out">waiting</pre>
<script>
const api = "http://127.0.0.1:$api_port";
const out = document.getElementById("out");
const result = {};
const show = () => { out.textContent = "RESULT " + JSON.stringify(result); };
fetch(api + "/api/scales")
  .then((reply) => reply.json())
  .then((scales) => {
    result.scales = scales.map((s) => s.port);
    const events = new EventSource(api + "/events/weight");
    events.addEventListener("weight", (event) => {
      const data = JSON.parse(event.data);
      if (data.status !== "connected") return;
      result.port = data.port;
      result.weight = data.weight;
      result.unit = data.unit;
      events.close();
      show();
    });
    events.onerror = () => { result.error = "EventSource failed"; show(); };
  })
  .catch((error) => { result.error = String(error); show(); });
</script></body></html>
HTML
python3 -m http.server "$page_port" --bind 127.0.0.1 --directory "$work/site" >"$work/site.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$page_port/index.html" >/dev/null 2>&1 && break; sleep 0.1; done

dom=""
for _ in 1 2 3; do
  dom=$(timeout 120 "$browser" --headless --no-sandbox --disable-gpu --disable-dev-shm-usage \
    --no-first-run --user-data-dir="$work/profile" --virtual-time-budget=20000 \
    --dump-dom "http://127.0.0.1:$page_port/index.html" 2>"$work/browser.err" || true)
  grep -q 'RESULT {' <<<"$dom" && break
done
echo "$dom" | grep -o 'RESULT {.*}' || true
grep -q 'RESULT {' <<<"$dom" || { cat "$work/browser.err" >&2; fail "the page never finished"; }
grep -q '"scales":\["COM3"\]' <<<"$dom" || fail "fetch did not see COM3"
grep -q '"port":"COM3","weight":12.34,"unit":"kg"' <<<"$dom" || fail "EventSource did not deliver the weight"

echo >&3
exec 3>&-
echo "ok"
