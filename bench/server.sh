#!/usr/bin/env bash
# lumorel-server under load, against nginx serving the same answers statically, in one run (wrk on
# loopback, every connection kept alive):
#   check:  POST /updates of a device on the default channel, against nginx answering the same
#           POST with the same answer from a file;
#   stats:  POST /stats of a batch of 5 events (a fresh X-Lumorel-Batch-Id and device per request),
#           against nginx answering {"status":"ok"} from a file;
#   file:   GET of a 16 KB bundle file, against nginx serving the same file.
# Each at 1, 16 and 100 connections, on SQLite and on PostgreSQL (started here, in the scratch
# folder, as the tests start it). The server and nginx run on the same CORES cores (taskset), nginx
# with one worker per core; wrk runs on other cores. Prints requests per second and p99 latency of
# both, and the ratio of ours to nginx's.
#
#   bench/server.sh
#   CORES=4 DURATION=10 bench/server.sh
#   DATABASES=sqlite bench/server.sh
#   BUILD_DIR=build/debug bench/server.sh   # an existing build instead of the release preset
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"

CORES="${CORES:-2}"
DURATION="${DURATION:-5}"
DATABASES="${DATABASES:-sqlite postgresql}"
CONNECTIONS="${CONNECTIONS:-1 16 100}"
total_cores="$(nproc)"
if ((total_cores < CORES + 1)); then
  echo "server.sh: $CORES cores for the servers leave none for wrk on this $total_cores-core machine" >&2
  exit 1
fi
server_cpus="0-$((CORES - 1))"
wrk_last=$((CORES + 3 < total_cores ? CORES + 3 : total_cores - 1))
wrk_cpus="$CORES-$wrk_last"
wrk_threads=$((wrk_last - CORES + 1))

if [[ -z "${BUILD_DIR:-}" ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j2 --target lumorel-server >/dev/null
  BUILD_DIR="build/release"
fi
SERVER_BIN="$ROOT/$BUILD_DIR/tools/lumorel-server"

work="$(mktemp -d /tmp/lumorel-server-bench.XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  bash "$ROOT/tests/support/postgres_fixture.sh" stop "$work/pg" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
wait_up() { for _ in $(seq 100); do curl -s -o /dev/null "$1" && return 0; sleep 0.05; done; return 1; }

# A release like lumorel-bundle writes it, with a manifest of a few files.
mkdir -p releases/production/1.4.0/files
head -c 16384 /dev/urandom >releases/production/1.4.0/bundle.zip
python3 - <<'PY'
import json, hashlib
files = [{"file_name": "file%d.js" % i, "file_hash": hashlib.sha256(b"%d" % i).hexdigest(),
          "path": "files/file%d.js" % i, "size": 1000 + i} for i in range(4)]
release = {"format": 1, "version": "1.4.0", "created_at": "2026-12-01T00:00:00Z",
           "checksum": hashlib.sha256(open("releases/production/1.4.0/bundle.zip", "rb").read()).hexdigest(),
           "archive": {"path": "bundle.zip", "size": 16384}, "manifest": files}
json.dump(release, open("releases/production/1.4.0/release.json", "w"))
PY

device='{"platform":"linux","device_id":"5d9f3c1e-0000-4000-8000-000000000001","app_id":"com.example.bench","custom_id":"","version_name":"builtin","version_build":"1","version_code":"1","version_os":"12","plugin_version":"1.0.0","is_emulator":false,"is_prod":true,"defaultChannel":""}'
cat >check.lua <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '$device'
EOF
# Every request its own batch and device, so that neither the batch ids nor a device's allowance
# decide what is stored.
cat >stats.lua <<'EOF'
local counter = 0
local thread_id = 0
local threads = 0
function setup(thread) thread:set("id", threads); threads = threads + 1 end
function init() thread_id = id end
request = function()
  counter = counter + 1
  local device = string.format("bench-%d-%d", thread_id, counter % 50000)
  local event = '{"action":"app_launch_ready","app_id":"com.example.bench","device_id":"' .. device ..
                '","version_name":"1.4.0","old_version_name":"builtin","platform":"linux"}'
  local body = "[" .. event .. "," .. event .. "," .. event .. "," .. event .. "," .. event .. "]"
  return wrk.format("POST", "/stats", {["Content-Type"] = "application/json",
                    ["X-Lumorel-Batch-Id"] = string.format("b%d-%d", thread_id, counter)}, body)
end
EOF

# nginx as the yardstick: the same bytes from files (the update answer as the server gives it),
# POSTs answered from the file as a GET would be. Its workers run as nobody, who must read them.
start_nginx() {
  local port="$1"
  mkdir -p www/files/production/1.4.0 nginx-tmp
  cp releases/production/1.4.0/bundle.zip www/files/production/1.4.0/
  echo '{"status":"ok"}' >www/stats
  local probe_port
  probe_port="$(free_port)"
  "$SERVER_BIN" --port "$probe_port" --db "$work/probe.sqlite" releases >/dev/null 2>&1 &
  local probe=$!
  wait_up "http://127.0.0.1:$probe_port/channel_self"
  curl -s -o www/updates -X POST -H 'Content-Type: application/json' --data "$device" "http://127.0.0.1:$probe_port/updates"
  kill "$probe"
  wait "$probe" 2>/dev/null || true
  chmod -R a+rX "$work"
  cat >nginx.conf <<EOF
daemon off;
user nobody nogroup;
worker_processes $CORES;
worker_cpu_affinity auto;
error_log $work/nginx.log;
pid $work/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  types { }
  default_type application/json;
  client_body_temp_path $work/nginx-tmp;
  proxy_temp_path $work/nginx-tmp;
  fastcgi_temp_path $work/nginx-tmp;
  uwsgi_temp_path $work/nginx-tmp;
  scgi_temp_path $work/nginx-tmp;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    error_page 405 =200 \$uri;
  }
}
EOF
  taskset -c "$server_cpus" /usr/sbin/nginx -c "$work/nginx.conf" -p "$work" 2>>nginx.log &
  pids+=($!)
  wait_up "http://127.0.0.1:$port/stats"
}

# "<requests per second> <p99 in ms>" of one wrk run.
measure() {
  local url="$1" connections="$2" script="${3:-}"
  local threads=$((connections < wrk_threads ? connections : wrk_threads))
  local out
  out="$(taskset -c "$wrk_cpus" wrk -t"$threads" -c"$connections" -d"${DURATION}s" --latency ${script:+-s "$script"} "$url")"
  local errors
  errors="$(sed -n 's/.*Non-2xx or 3xx responses: *//p; s/.*Socket errors: *//p' <<<"$out")"
  [[ -z "$errors" ]] || echo "  ($url at $connections: $errors)" >&2
  local rps p99
  rps="$(sed -n 's/^Requests\/sec: *//p' <<<"$out")"
  p99="$(awk '$1 == "99%" { v = $2; if (v ~ /us$/) { sub(/us$/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) } else if (v ~ /s$/) { sub(/s$/, "", v); v *= 1000 } printf "%.2f", v }' <<<"$out")"
  echo "$rps $p99"
}

workloads=(check stats file)
path_of() { case "$1" in check) echo /updates ;; stats) echo /stats ;; file) echo /files/production/1.4.0/bundle.zip ;; esac; }
script_of() { case "$1" in check) echo "$work/check.lua" ;; stats) echo "$work/stats.lua" ;; file) echo "" ;; esac; }

nginx_port="$(free_port)"
start_nginx "$nginx_port"
echo "update answer: $(wc -c <www/updates) bytes"
echo "lumorel-server and nginx on cores $server_cpus (nginx: $CORES workers), wrk on cores $wrk_cpus ($wrk_threads threads), ${DURATION} s per figure"

printf '\n%-10s %-8s %5s %12s %9s %12s %9s %7s\n' database workload conns "ours req/s" "p99 ms" "nginx req/s" "p99 ms" ratio
for db in $DATABASES; do
  case "$db" in
    sqlite) location="sqlite:$work/bench.sqlite"; rm -f "$work"/bench.sqlite* ;;
    postgresql)
      bash "$ROOT/tests/support/postgres_fixture.sh" start "$work/pg"
      set -a; source "$work/pg/env"; set +a
      psql -d postgres -qc "CREATE DATABASE bench"
      location="postgresql:dbname=bench"
      ;;
    *) echo "server.sh: unknown database $db" >&2; exit 2 ;;
  esac
  port="$(free_port)"
  taskset -c "$server_cpus" "$SERVER_BIN" --port "$port" --db "$location" releases >server-$db.log 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  wait_up "http://127.0.0.1:$port/channel_self"
  for w in "${workloads[@]}"; do
    for c in $CONNECTIONS; do
      # nginx right before ours, so that both meet the same load from the rest of the machine.
      read -r nrps np99 <<<"$(measure "http://127.0.0.1:$nginx_port$(path_of "$w")" "$c" "$(script_of "$w")")"
      read -r rps p99 <<<"$(measure "http://127.0.0.1:$port$(path_of "$w")" "$c" "$(script_of "$w")")"
      printf '%-10s %-8s %5s %12.0f %9s %12.0f %9s %7.2f\n' "$db" "$w" "$c" "$rps" "$p99" "$nrps" "$np99" \
        "$(python3 -c "print($rps / $nrps)")"
    done
  done
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
done
