#!/usr/bin/env bash
# Runs the demo (scripts/demo.sh) as an operator would, installs through it over HTTP, presses
# 完成 (the installed system answers and runs on), then stops it with SIGINT as Ctrl-C does and
# checks that nothing it started is left: no process that carries its environment mark, no
# listening port of it.
#   scripts/demo_test.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="${1:-build}"
free_port() { "$build/tests/load_test" --free-port; }
port="$(free_port)"
front_port="$(free_port)"
log="$(mktemp)"

# Every process the demo starts carries this mark in its environment, so that only they are
# looked at afterwards, whatever else of the same build runs on the machine.
mark="VX_DEMO_TEST_MARK=$$-$RANDOM$RANDOM"
# The demo in a session of its own, so that SIGINT reaches its whole process group as Ctrl-C
# would reach the terminal's foreground group. A background job starts with SIGINT ignored,
# which a shell cannot trap; perl (always on Debian) sets it back to the default first.
env "$mark" DEMO_PORT="$port" DEMO_FRONT_PORT="$front_port" DEMO_DB_PASSWORD=demo-test-pw \
  setsid perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV or die "exec: $!"' bash scripts/demo.sh \
  >"$log" 2>&1 &
demo=$!
fail() {
  echo "FAIL: $*"
  echo "--- demo output"
  cat "$log"
  kill -KILL -- "-$demo" 2>/dev/null || true
  exit 1
}
for _ in $(seq 600); do
  curl -sf "http://127.0.0.1:$port/config" >/dev/null 2>&1 && break
  kill -0 "$demo" 2>/dev/null || fail "the demo ended before the installer answered"
  sleep 0.2
done
pg_port="$(sed -n 's/.*数据库端口 \([0-9]*\).*/\1/p' "$log")"

form() {
  local password="$1"
  curl -sf "http://127.0.0.1:$port/config" -F AppAddr=":$port" -F AdminName=admin \
    -F AdminUsername=admin -F AdminPassword=secret1 -F AdminConfirmPassword=secret1 \
    -F DbHost=127.0.0.1 -F DbPort="$pg_port" -F DbName=iot -F DbUsername=iot \
    -F DbPassword="$password" -F RedisHost=localhost -F RedisPort=6379
}
check() {
  curl -sf "http://127.0.0.1:$port/check-db" -F DbHost=127.0.0.1 -F DbPort="$pg_port" \
    -F DbName=iot -F DbUsername=iot -F DbPassword="$1"
}
# The demo database asks for the password, as a real server does.
check wrong-password | grep -q '数据库连接失败' || fail "a wrong password was not refused"
check demo-test-pw | grep -q '"success":true' || fail "the demo password was refused"
form demo-test-pw | grep -q '"success":true' || fail "the form was refused"
curl -sN -X POST "http://127.0.0.1:$port/setup" | grep -q '^event: complete' ||
  fail "the installation did not complete"
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$front_port/device/" 2>/dev/null | grep -q '设备充值端' && break
  sleep 0.1
done
curl -sf "http://127.0.0.1:$front_port/device/" | grep -q '设备充值端' ||
  fail "the started system does not serve the front ends on :$front_port"
echo "demo: installed; the started system serves :$port and :$front_port"
# 完成 on the result page asks the address it came from to stop the wizard: the installed
# system answers and goes on serving.
curl -sf -d "" "http://127.0.0.1:$port/shutdown" | grep -q success || fail "完成 was not answered"
sleep 0.5
curl -sf "http://127.0.0.1:$front_port/device/" | grep -q '设备充值端' ||
  fail "完成 stopped the installed system"
echo "demo: 完成 left the installed system running"


kill -INT -- "-$demo"
for _ in $(seq 150); do kill -0 "$demo" 2>/dev/null || break; sleep 0.2; done
kill -0 "$demo" 2>/dev/null && fail "the demo did not end within 30 s of SIGINT"

# Whatever the demo started carries the mark: nothing of it may be left.
left=()
for proc in /proc/[0-9]*; do
  if tr '\0' '\n' <"$proc/environ" 2>/dev/null | grep -qx "$mark"; then
    left+=("${proc#/proc/} $(readlink "$proc/exe" 2>/dev/null || true)")
  fi
done
listening="$(ss -Hltn "( sport = :$port or sport = :$front_port or sport = :$pg_port )")"
if ((${#left[@]} > 0)) || [[ -n "$listening" ]]; then
  printf 'left: %s\n' "${left[@]}"
  printf '%s\n' "$listening"
  fail "processes or ports of the demo are left after SIGINT"
fi
rm -f "$log"
echo "demo: SIGINT stopped everything it started"
