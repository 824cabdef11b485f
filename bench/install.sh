#!/usr/bin/env bash
# Installing a bundle from the update server, end to end: `lumorel-shell --install` (process start,
# download, decryption fused with SHA-256, extraction) against the shell pipeline
# `curl -o f URL && sha256sum f && unzip -q f -d out` (plus `openssl enc -d` for encrypted bundles) on
# the same bundles in the same run, with hyperfine. Bundles come from bench/bundle_generator.py, are
# packed by lumorel-bundle and served by lumorel-server on 127.0.0.1. Prints a table of mean times,
# ratios and our peak resident memory (/usr/bin/time -v). The large plain bundle is also measured
# against its sequential floor: `curl -o` and `sha256sum` of the archive, then the tree written by
# four `cp -r` at once, each a quarter of its folders (what an install does in its two phases,
# without unpacking anything), and beside curl's own peak resident memory.
#
#   bench/install.sh                 # small, medium and large bundles
#   SIZES="medium" RUNS=3 bench/install.sh
#   BUILD_DIR=build-fast bench/install.sh   # an existing build instead of the release preset
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"

SIZES="${SIZES:-small medium large}"
RUNS="${RUNS:-5}"
source "$ROOT/bench/install_common.sh" install-bench

"$BUNDLE_BIN" keygen -o keys >/dev/null
cp -r "$ROOT/examples/hello-app" app
python3 - "$work/app/app.config.json" "$work/keys/lumorel.public.pem" <<'PY'
import json, sys
path, key = sys.argv[1], open(sys.argv[2]).read()
config = json.load(open(path))
config["plugins"]["Lumorel"]["publicKey"] = key
json.dump(config, open(path, "w"))
PY

# The pipeline's encrypted case decrypts with openssl under a key of its own: the same cipher and size.
aes_key="$(openssl rand -hex 16)"
aes_iv="$(openssl rand -hex 16)"

mkdir -p releases
for size in $SIZES; do
  python3 "$ROOT/bench/bundle_generator.py" --size "$size" --out "src-$size" >/dev/null
  "$BUNDLE_BIN" pack "src-$size/dist" --version "1.0.0-$size" --key keys/lumorel.private.pem \
    -o "releases/plain/$size" >/dev/null
  "$BUNDLE_BIN" pack "src-$size/dist" --version "1.0.0-$size" --key keys/lumorel.private.pem --encrypt \
    -o "releases/encrypted/$size" >/dev/null
  openssl enc -aes-128-cbc -K "$aes_key" -iv "$aes_iv" -in "releases/plain/$size/bundle.zip" \
    -out "releases/plain/$size/bundle.openssl"
done

port="$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')"
"$SERVER_BIN" --port "$port" --db server.sqlite releases >server.log 2>&1 &
server_pid=$!
for _ in $(seq 50); do grep -q "listening" server.log && break; sleep 0.1; done
base="http://127.0.0.1:$port/files"

field() { python3 -c "import json,sys;print(json.load(open(sys.argv[1]))[sys.argv[2]])" "$1" "$2"; }

rows=()
for size in $SIZES; do
  for kind in plain encrypted; do
    release="releases/$kind/$size/release.json"
    url="$base/$kind/$size/bundle.zip"
    ours="$SHELL_BIN --app app --container c --install $url --version 1.0.0-$size"
    if [[ "$kind" == encrypted ]]; then
      ours+=" --session-key $(field "$release" session_key)"
      theirs="curl -s -o f $base/plain/$size/bundle.openssl && \
openssl enc -d -aes-128-cbc -K $aes_key -iv $aes_iv -in f -out f.zip && sha256sum f.zip >/dev/null && unzip -q f.zip -d out"
    else
      theirs="curl -s -o f $url && sha256sum f >/dev/null && unzip -q f -d out"
    fi
    ours+=" --checksum $(field "$release" checksum) >/dev/null"
    # Removing the previous run's output is not part of either install: it happens before each run.
    hyperfine --style none --runs "$RUNS" --warmup 1 --export-json "h-$size-$kind.json" \
      --prepare "rm -rf c" --prepare "rm -rf out f f.zip" \
      -n ours "$ours" -n pipeline "$theirs" >/dev/null
    read -r t_ours t_theirs < <(python3 -c "
import json,sys
r=json.load(open(sys.argv[1]))['results']
print(r[0]['mean'], r[1]['mean'])" "h-$size-$kind.json")
    rm -rf c out f f.zip
    if [[ "$size" == large && "$kind" == plain ]]; then
      # Whole folders three levels down (and the files above them), dealt out to four lists.
      (cd "src-$size/dist" && find . -mindepth 1 -maxdepth 3 \( -type f -o -path "./*/*/*" \) | split -n r/4 - "$work/quarter.")
      floor="curl -s -o f $url && sha256sum f >/dev/null && mkdir out && for q in quarter.*; do \
(cd src-$size/dist && xargs -a $work/\$q cp -r --parents -t $work/out) & done; wait"
      # The floor must write the whole tree, or it measures less than an install.
      rm -rf out f && bash -c "$floor"
      [[ "$(find out -type f | wc -l)" == "$(find "src-$size/dist" -type f | wc -l)" ]] || {
        echo "the floor's copies left files out" >&2
        exit 1
      }
      hyperfine --style none --runs "$RUNS" --warmup 1 --export-json "h-floor.json" \
        --prepare "rm -rf c" --prepare "rm -rf out f" -n ours "$ours" -n floor "$floor" >/dev/null
      floor_line="$(python3 -c "
import json,sys
r=json.load(open(sys.argv[1]))['results']
print('large plain against its sequential floor: ours %.3f s, floor %.3f s, ratio %.2f' % (r[0]['mean'], r[1]['mean'], r[0]['mean']/r[1]['mean']))" h-floor.json)"
      curl_kb="$(/usr/bin/time -v curl -s -o f "$url" 2>&1 | awk -F: '/Maximum resident/{gsub(/ /,"",$2);print $2}')"
      rm -rf out f
    fi
    rss_kb="$(/usr/bin/time -v bash -c "$ours" 2>&1 | awk -F: '/Maximum resident/{gsub(/ /,"",$2);print $2}')"
    rows+=("$(printf '%-8s %-10s %9.3f %11.3f %7.2f %10.1f' "$size" "$kind" "$t_ours" "$t_theirs" \
      "$(python3 -c "print($t_ours/$t_theirs)")" "$(python3 -c "print($rss_kb/1024)")")")
  done
done

printf '%-8s %-10s %9s %11s %7s %10s\n' size kind "ours (s)" "pipeline(s)" ratio "peak MB"
printf '%s\n' "${rows[@]}"
if [[ -n "${floor_line:-}" ]]; then
  echo "$floor_line"
  echo "peak resident memory of curl -o of the large archive: $(python3 -c "print('%.1f' % ($curl_kb/1024))") MB"
fi
