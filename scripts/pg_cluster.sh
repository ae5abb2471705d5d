#!/usr/bin/env bash
# Starts a throwaway PostgreSQL cluster on a free port of 127.0.0.1 and prints shell exports for
# the tests: VX_TEST_PG_URL (superuser, trusted) and VX_TEST_PG_DIR (stop with "stop DIR").
#   scripts/pg_cluster.sh start   -> prints "export ..." lines
#   scripts/pg_cluster.sh stop DIR
set -euo pipefail
bin="$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)"

as_postgres() {
  if [[ "$(id -u)" == "0" ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

case "${1:-}" in
  start)
    dir="$(mktemp -d /tmp/vx-pg-XXXXXX)"
    [[ "$(id -u)" == "0" ]] && chown postgres:postgres "$dir"
    port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
            shuf -i 20000-60000 -n 1)"
    as_postgres "$bin/initdb" -D "$dir/data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
      -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log"
    # The superuser is trusted over TCP from loopback; every other role needs its password.
    sed -i '1i host all postgres 127.0.0.1/32 trust' "$dir/data/pg_hba.conf"
    as_postgres "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w \
      -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$dir" start >/dev/null
    echo "export VX_TEST_PG_URL=postgres://postgres@127.0.0.1:$port/postgres"
    echo "export VX_TEST_PG_DIR=$dir"
    ;;
  stop)
    dir="${2:?directory}"
    as_postgres "$bin/pg_ctl" -D "$dir/data" -m fast stop >/dev/null || true
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start | stop DIR" >&2
    exit 2
    ;;
esac
