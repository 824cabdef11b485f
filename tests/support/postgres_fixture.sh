#!/usr/bin/env bash
# A PostgreSQL server for the tests, in a temporary folder, reachable only through a Unix socket in
# that folder, as an unprivileged user (the tests run as root, which PostgreSQL refuses).
#   postgres_fixture.sh start <state folder>   starts it; writes <state folder>/env (PGHOST, PGPORT,
#                                              PGUSER, PGPASSFILE) for the tests to source
#   postgres_fixture.sh stop <state folder>    stops it and removes its files
# The role has a password, kept in a password file as libpq reads it, so the servers under test
# meet the same authentication a real deployment has.
set -euo pipefail
command="$1" state="$2"

bin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)"
[[ -x "$bin/initdb" ]] || { echo "postgres_fixture: no PostgreSQL server installed (scripts/setup)" >&2; exit 1; }
as_owner() {
  if [[ "$(id -u)" -eq 0 ]]; then runuser -u nobody -- "$@"; else "$@"; fi
}

case "$command" in
  start)
    "$0" stop "$state" 2>/dev/null || true
    mkdir -p "$state"
    data="$(mktemp -d /tmp/lumorel-pg.XXXXXX)"
    echo "$data" >"$state/data-folder"
    password="$(openssl rand -hex 16)"
    printf '%s\n' "$password" >"$data/password"
    [[ "$(id -u)" -eq 0 ]] && chown -R nobody: "$data"
    as_owner "$bin/initdb" -D "$data/db" -U lumorel --auth=scram-sha-256 --pwfile="$data/password" -E UTF8 \
      --no-instructions >"$data/initdb.log" 2>&1 || { cat "$data/initdb.log" >&2; exit 1; }
    rm -f "$data/password"
    # Durability is not what these tests look at; a socket in the folder, no TCP port at all.
    cat >>"$data/db/postgresql.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$data'
port = 5432
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 300
CONF
    as_owner "$bin/pg_ctl" -D "$data/db" -l "$data/server.log" -w -t 60 start >/dev/null ||
      { cat "$data/server.log" >&2; exit 1; }
    umask 077
    printf '%s:5432:*:lumorel:%s\n' "$data" "$password" >"$state/pgpass"
    cat >"$state/env" <<ENV
PGHOST=$data
PGPORT=5432
PGUSER=lumorel
PGPASSFILE=$state/pgpass
ENV
    ;;
  stop)
    [[ -f "$state/data-folder" ]] || exit 0
    data="$(cat "$state/data-folder")"
    [[ -d "$data/db" ]] && as_owner "$bin/pg_ctl" -D "$data/db" -m fast -w stop >/dev/null 2>&1 || true
    rm -rf "$data" "$state"
    ;;
  *)
    echo "usage: $0 start|stop <state folder>" >&2
    exit 2
    ;;
esac
