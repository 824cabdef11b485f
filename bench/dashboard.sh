#!/usr/bin/env bash
# The dashboard's pages on a fleet's month of statistics, on SQLite and on PostgreSQL: bench/
# dashboard_bench fills each database through the server's storage path (roll-ups included), then a
# real lumorel-server answers each page's requests (median of 7, as curl times them on the
# loopback), set against a plain SELECT count(*) over the statistics table in the same run. Each
# fill line also gives the time of the halt rule's failure figures, which every statistics batch of
# a rollout asks for.
#
#   bench/dashboard.sh                      # 50,000 rows from 1,000 devices over 30 days
#   DASHBOARD_SIZE=full bench/dashboard.sh  # 1,000,000 rows from 20,000 devices over 30 days
#   DATABASES=sqlite BUILD_DIR=build/mine bench/dashboard.sh
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
case "${DASHBOARD_SIZE:-small}" in
  small) ROWS=50000 DEVICES=1000 ;;
  full) ROWS=1000000 DEVICES=20000 ;;
  *) echo "dashboard.sh: DASHBOARD_SIZE is small or full" >&2; exit 2 ;;
esac
DATABASES="${DATABASES:-sqlite postgresql}"
if [[ -z "${BUILD_DIR:-}" ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j4 --target lumorel-server dashboard_bench >/dev/null
  BUILD_DIR="build/release"
fi
SERVER_BIN="$ROOT/$BUILD_DIR/tools/lumorel-server"
BENCH_BIN="$ROOT/$BUILD_DIR/bench/dashboard_bench"

work="$(mktemp -d /tmp/lumorel-dashboard-bench.XXXXXX)"
chmod 755 "$work"  # the PostgreSQL fixture runs its tools as another user
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  bash "$ROOT/tests/support/postgres_fixture.sh" stop "$work/pg" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir -p releases/production
token="$(openssl rand -hex 24)"
printf 'bench:%s\n' "$token" > tokens
openssl rand -hex 32 > secret
chmod 600 tokens secret
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# page_ms <path>...: the median over 7 rounds of the time the page's requests take together.
page_ms() {
  local times=() round total path
  for round in 1 2 3 4 5 6 7; do
    total=0
    for path in "$@"; do
      t=$(curl -s -o /dev/null -w '%{time_total}' -b cookies "$url$path")
      total=$(python3 -c "print($total + $t)")
    done
    times+=("$total")
  done
  printf '%s\n' "${times[@]}" | sort -g | sed -n 4p | python3 -c 'import sys; print("%.2f" % (float(sys.stdin.read()) * 1000))'
}

printf '\n%-10s %9s %8s %12s %10s %10s %10s %10s %10s\n' database rows devices "count(*) ms" "channels" "release" "release*" "device" "audit"
for db in $DATABASES; do
  case "$db" in
    sqlite) location="sqlite:$work/bench.sqlite" ;;
    postgresql)
      bash "$ROOT/tests/support/postgres_fixture.sh" start "$work/pg"
      set -a; source "$work/pg/env"; set +a
      psql -d postgres -qc "CREATE DATABASE bench"
      location="postgresql:dbname=bench"
      ;;
    *) echo "dashboard.sh: unknown database $db" >&2; exit 2 ;;
  esac
  "$BENCH_BIN" --db "$location" --rows "$ROWS" --devices "$DEVICES" --days 30 > "fill-$db.txt"
  count_ms=$(sed -n 's/.* count_ms \([0-9.]*\).*/\1/p' "fill-$db.txt")
  port="$(free_port)"
  "$SERVER_BIN" --port "$port" --db "$location" --admin-tokens tokens --dashboard-secret secret releases > "server-$db.log" 2>&1 &
  server_pid=$!
  url="http://127.0.0.1:$port"
  for _ in $(seq 100); do curl -fs -o /dev/null "$url/channel_self" && break; sleep 0.1; done
  curl -s -o /dev/null -c cookies -H "Origin: $url" --data "token=$token" "$url/dashboard/login"
  grep -q lumorel_dashboard cookies || { echo "dashboard.sh: the login failed" >&2; exit 1; }
  channels=$(page_ms /dashboard/channels /dashboard/api/session /dashboard/api/channels)
  release=$(page_ms /dashboard/release /dashboard/api/session '/dashboard/api/release?channel=production&version=2.0.0')
  release_old=$(page_ms /dashboard/release /dashboard/api/session '/dashboard/api/release?channel=production&version=1.0.0')
  device=$(page_ms /dashboard/device /dashboard/api/session '/dashboard/api/device?id=bench-device-7')
  audit=$(page_ms /dashboard/audit /dashboard/api/session '/admin/audit?limit=200')
  printf '%-10s %9s %8s %12s %10s %10s %10s %10s %10s\n' "$db" "$ROWS" "$DEVICES" "$count_ms" "$channels" "$release" "$release_old" "$device" "$audit"
  echo "  ($(cat "fill-$db.txt"))"
  kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
done
echo
echo "Page times in ms, each page's requests together (its HTML and its data), median of 7; release: 2.0.0"
echo "(the newest, under rollout), release*: 1.0.0 (the oldest, most rows)."
