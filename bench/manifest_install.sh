#!/usr/bin/env bash
# Installing a manifest bundle file by file, end to end, against shell pipelines doing the same work
# in the same run (hyperfine):
#   cold:   `lumorel-shell --install --manifest` with an empty file cache and nothing reusable in the
#           builtin bundle, against `curl --parallel --parallel-max 8` fetching every file to disk,
#           then `brotli -d` of the Brotli copies and `sha256sum -c` of the whole tree, and against
#           that curl alone (the transfers without any checking or expanding);
#   cached: the same install with every file in the cache, against `cp -r` of the tree.
# The 3,000-file, 50 MB tree comes from bench/bundle_generator.py, is packed by lumorel-bundle with
# --manifest and served per file by a static file server on 127.0.0.1: nginx (one process), or with
# SERVER=python `python3 -m http.server`, whose own CPU time per install (one interpreter serving
# every request) is about as long as the whole pipeline, so that both sides then measure the server.
# Prints mean times, the two ratios, the static server's CPU time per cold run (it serves both sides
# the same requests, so it bounds both from below) and our peak resident memory (/usr/bin/time -v).
#
#   bench/manifest_install.sh
#   SIZE=small RUNS=3 bench/manifest_install.sh
#   SERVER=python bench/manifest_install.sh
#   BUILD_DIR=build/debug bench/manifest_install.sh   # an existing build instead of the release preset
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"

SIZE="${SIZE:-medium}"
RUNS="${RUNS:-5}"
source "$ROOT/bench/install_common.sh" manifest-bench

# An app whose builtin bundle shares nothing with the tree: a cold install downloads every file.
mkdir -p app/public
echo '{"versionName": "1.0.0", "identifier": "com.example.manifestbench"}' >app/app.json
echo '<!doctype html><title>builtin</title>' >app/public/builtin.html

python3 "$ROOT/bench/bundle_generator.py" --size "$SIZE" --out src >/dev/null
port="$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')"
base="http://127.0.0.1:$port"
"$BUNDLE_BIN" pack src/dist --version 2.0.0 --manifest --base-url "$base/r" -o www/r >/dev/null
if [[ "${SERVER:-nginx}" == python ]]; then
  python3 -m http.server "$port" --bind 127.0.0.1 --directory www >server.log 2>&1 &
else
  # One process, no access log: the least work per request a static server does.
  mkdir -p nginx-tmp
  cat >nginx.conf <<EOF
daemon off;
master_process off;
worker_processes 1;
error_log $work/server.log;
pid $work/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000;
  types { }
  default_type application/octet-stream;
  client_body_temp_path $work/nginx-tmp;
  proxy_temp_path $work/nginx-tmp;
  fastcgi_temp_path $work/nginx-tmp;
  uwsgi_temp_path $work/nginx-tmp;
  scgi_temp_path $work/nginx-tmp;
  server { listen 127.0.0.1:$port; root $work/www; }
}
EOF
  /usr/sbin/nginx -c "$work/nginx.conf" -p "$work" 2>>server.log &
fi
server_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "$base/r/release.json" && break; sleep 0.1; done

# The pipeline's inputs: curl's list of URLs and outputs, the Brotli copies to expand, the checksums.
python3 - <<'PY'
import json
release = json.load(open("www/r/release.json"))
with open("curl.cfg", "w") as cfg, open("brotli.list", "w") as br, open("sums", "w") as sums:
    for e in release["manifest"]:
        name = e["file_name"]
        cfg.write('url = "%s"\noutput = "out/%s"\n' % (e["download_url"], name))
        stored = name[:-3] if name.endswith(".br") else name
        if name.endswith(".br"):
            br.write("out/%s\n" % name)
        sums.write("%s  out/%s\n" % (e["file_hash"], stored))
PY
files="$(grep -c '^url' curl.cfg)"
mb="$(du -sm src/dist | cut -f1)"

ours="$SHELL_BIN --app app --container c --install --manifest $base/r/release.json --version 2.0.0 >/dev/null"
fetch="curl -s --parallel --parallel-max 8 --create-dirs -K curl.cfg"
theirs="$fetch && xargs -a brotli.list brotli -d -j -f && sha256sum --quiet -c sums"
# The static server is one Python process: its CPU time per install is a floor under both sides,
# and worth seeing beside the ratio. Clock ticks of the server, from /proc.
server_ticks() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }
server_cpu() {  # <ticks before> <runs>: seconds of server CPU per run
  python3 -c "import os,sys; print('%.2f' % (($(server_ticks) - $1) / os.sysconf('SC_CLK_TCK') / $2))"
}
ticks="$(server_ticks)"
hyperfine --style none --runs "$RUNS" --warmup 1 --export-json cold.json \
  --prepare "rm -rf c out" -n ours "$ours" >/dev/null
ours_server="$(server_cpu "$ticks" $((RUNS + 1)))"
ticks="$(server_ticks)"
hyperfine --style none --runs "$RUNS" --warmup 1 --export-json cold_pipeline.json \
  --prepare "rm -rf c out" -n pipeline "$theirs" >/dev/null
pipeline_server="$(server_cpu "$ticks" $((RUNS + 1)))"
hyperfine --style none --runs "$RUNS" --warmup 1 --export-json cold_curl.json \
  --prepare "rm -rf c out" -n curl "$fetch" >/dev/null

# All cached: the first install filled the cache; each run removes only the installed bundles.
rm -rf c && bash -c "$ours"
cached_prepare="rm -rf c/Library/ZoDevoz c/Library/ovelo_unzip_* c/Library/Preferences copy"
hyperfine --style none --runs "$RUNS" --warmup 1 --export-json cached.json \
  --prepare "$cached_prepare" -n ours "$ours" -n "cp -r" "cp -r src/dist copy" >/dev/null

rm -rf c
rss_kb="$(/usr/bin/time -v bash -c "$ours" 2>&1 | awk -F: '/Maximum resident/{gsub(/ /,"",$2);print $2}')"

python3 - "$files" "$mb" "$rss_kb" "$ours_server" "$pipeline_server" <<'PY'
import json, sys
files, mb, rss = sys.argv[1], sys.argv[2], int(sys.argv[3])
cold = json.load(open("cold.json"))["results"] + json.load(open("cold_pipeline.json"))["results"]
cached = json.load(open("cached.json"))["results"]
curl = cold[:1] + json.load(open("cold_curl.json"))["results"]
for r, label in ((cold, "cold (curl+brotli+sha256sum)"), (curl, "cold (curl alone)"), (cached, "all cached (cp -r)")):
    print("%-30s ours %7.3f s  baseline %7.3f s  ratio %.2f" % (label, r[0]["mean"], r[1]["mean"], r[0]["mean"] / r[1]["mean"]))
print("static server CPU per cold run: ours %s s, pipeline %s s" % (sys.argv[4], sys.argv[5]))
print("tree: %s files, %s MB; peak resident memory of a cold install: %.1f MB" % (files, mb, rss / 1024))
PY
