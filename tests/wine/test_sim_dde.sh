#!/usr/bin/env bash
# lumenpost-sim of the Windows build, serving under Wine, against a DDEML
# client (dde_probe.exe) that checks every answer: the screens over hundreds
# of rounds, the refusals, the faults, the goodbye on stop and how it ends.
#
#   tests/wine/test_sim_dde.sh [BIN_DIR]
#
# BIN_DIR holds lumenpost-sim.exe and dde_probe.exe (default:
# build/windows-x64/bin of this tree). ROUNDS (default 300) sets the rounds of
# the screens case; WINE the wine program (default: the loader of the
# programs' architecture). Every run has its own fresh prefix in a temporary
# folder, with the null graphics driver (DDE between processes needs it).
# Exit status 0 when all passed, 1 when any failed, 77 (with "wine suite not
# run:") when wine or the Windows build is missing, or when the programs are
# 32-bit and this machine runs no 32-bit programs.
set -u

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../../build/windows-x64/bin}
bin=$(cd "$bin" 2>/dev/null && pwd) || { echo "wine suite not run: no folder ${1:-build/windows-x64/bin}"; exit 77; }
rounds=${ROUNDS:-300}
sim=$bin/lumenpost-sim.exe
probe=$bin/dde_probe.exe

if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null || ! command -v wineboot >/dev/null; then
  echo "wine suite not run: wine is not installed"
  exit 77
fi
for program in "$sim" "$probe"; do
  [ -f "$program" ] || { echo "wine suite not run: no $program (build the windows-x64 preset)"; exit 77; }
done

# The bits of a Windows program: its PE header's machine (at the offset that
# the DOS header's 0x3C names, after "PE\0\0").
image_bits() {
  local at machine
  at=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  machine=$(od -An -tx2 -j$((at + 4)) -N2 "$1" | tr -d ' ')
  case $machine in 014c) echo 32 ;; 8664) echo 64 ;; *) echo 0 ;; esac
}
# Each program is run by the Wine loader of its own architecture: Debian's
# `wine` starts its 32-bit loader whenever wine32 is installed, and that one
# runs a 64-bit program through a process in between, which the Ctrl-C sent
# below would never reach. Wine's own tools run 64-bit.
wine64=wine
for candidate in /usr/lib/wine/wine64 /usr/lib64/wine/wine64; do
  [ -x "$candidate" ] && { wine64=$candidate; break; }
done
wine=${WINE:-$wine64}
if [ -z "${WINE:-}" ] && [ "$(image_bits "$sim")" = 32 ]; then
  wine=/usr/lib/wine/wine
  "$wine" --version >/dev/null 2>&1 ||
    { echo "wine suite not run: $wine does not run here (a kernel without 32-bit support?)"; exit 77; }
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zen-sim-dde.XXXXXX")
export WINEPREFIX=$work/prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
sim_pid=

cleanup() {
  if [ -n "$sim_pid" ]; then
    kill -KILL "$sim_pid" 2>/dev/null
    wait "$sim_pid" 2>/dev/null
  fi
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A host path as Wine names it: below Z:, which is the host's root.
winpath() {
  printf 'Z:%s' "$1" | tr / '\\'
}

failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

echo "== prefix $WINEPREFIX"
"$wine64" wineboot -i >"$work/wineboot.log" 2>&1 || { echo "wineboot failed" >&2; cat "$work/wineboot.log" >&2; exit 1; }
"$wine64" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f /reg:64 >/dev/null 2>&1 ||
  { echo "cannot set the null graphics driver" >&2; exit 1; }
wineserver -k
wineserver -w

# Scenarios: the shipped default with extras, and small ones of their own.
default_scn=$here/../../emulator/scenarios/default.scn
{ cat "$default_scn"; echo "delay 20"; } >"$work/delay.scn"
{ cat "$default_scn"; echo "hang LastReceive from 2"; echo "hang Transmit from 2"; } >"$work/hang.scn"
{ cat "$default_scn"; echo "exit-after 3"; } >"$work/exit.scn"
{ cat "$default_scn"; echo "refuse-connections"; } >"$work/refuse.scn"
cat >"$work/locked.scn" <<'EOF'
host helion
locked-polls 2
command +J
  |The Terminal Identifier is 7F3D21
EOF
printf 'host helion\nlocked-polls many\n' >"$work/bad.scn"

# Starts the sim with ARGS; true once it printed its ready line.
start_sim() {
  : >"$work/sim.out"
  : >"$work/sim.err"
  "$wine" "$sim" "$@" >"$work/sim.out" 2>"$work/sim.err" </dev/null &
  sim_pid=$!
  # Waits for the line, not for a time: the guard only ends a sim that never serves.
  for _ in $(seq 600); do
    grep -q '^lumenpost-sim: serving' "$work/sim.out" && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "lumenpost-sim $* did not serve: $(cat "$work/sim.out" "$work/sim.err")"
  return 1
}

# Waits for the sim to end; checks its exit status.
expect_end() {
  local want=$1 what=$2 rc
  wait "$sim_pid"
  rc=$?
  sim_pid=
  if [ "$rc" = "$want" ]; then echo "ok   $what: exit status $rc"; else fail "$what: exit status $rc, expected $want"; fi
}

# Runs the probe; its output is shown, its status counted.
# A probe that printed nothing never reached its first check: Wine did not
# start it (seen once in many runs, exit status 1). It gets one more start;
# every check it makes counts as before, and its own error output is shown.
probe() {
  local rc attempt
  for attempt in 1 2; do
    "$wine" "$probe" "$@" 2>"$work/probe.err" | tr -d '\r' >"$work/probe.out"
    rc=${PIPESTATUS[0]}
    [ "$rc" != 0 ] && [ ! -s "$work/probe.out" ] && [ "$attempt" = 1 ] || break
    echo "note dde_probe $*: no output, exit status $rc; started again ($(tr -d '\r' <"$work/probe.err" | tail -n 3))"
  done
  cat "$work/probe.out"
  [ "$rc" = 0 ] || fail "dde_probe $*: exit status $rc$(tr -d '\r' <"$work/probe.err" | tail -n 5 | sed 's/^/; /' | tr -d '\n')"
}

ready_line() {
  local want=$1
  if [ "$(tr -d '\r' <"$work/sim.out")" = "$want" ]; then echo "ok   ready line: $want"
  else fail "ready line: '$(cat "$work/sim.out")', expected '$want'"; fi
}

echo "== the default scenario: connections, screens ($rounds rounds), refusals; ends on the stop event with a goodbye"
if start_sim; then
  ready_line "lumenpost-sim: serving Orvexlink (Helion)"
  probe connect
  probe screens "$rounds"
  probe refusals 20
  probe goodbye
  expect_end 0 "stopped by the event"
fi

echo "== locked-polls 2; ends on SIGINT (Ctrl-C)"
if start_sim --scenario "$(winpath "$work/locked.scn")"; then
  probe locked 50
  kill -INT "$sim_pid"
  expect_end 0 "stopped by Ctrl-C"
fi

echo "== delay 20: the same screens, late"
if start_sim --scenario "$(winpath "$work/delay.scn")"; then
  probe screens 3
  probe --stop
  expect_end 0 "stopped by dde_probe --stop"
fi

echo "== hang LastReceive from 2, hang Transmit from 2; ends on WM_CLOSE"
if start_sim --scenario "$(winpath "$work/hang.scn")"; then
  probe hang
  probe --close
  expect_end 0 "stopped by WM_CLOSE"
fi

echo "== exit-after 3: dies on the fourth transaction"
if start_sim --scenario "$(winpath "$work/exit.scn")"; then
  probe exit
  expect_end 3 "died"
  probe no-conversation
fi

echo "== refuse-connections"
if start_sim --scenario "$(winpath "$work/refuse.scn")"; then
  probe no-conversation
  probe --stop
  expect_end 0 "stopped by dde_probe --stop"
fi

echo "== nothing running"
probe no-conversation
if "$wine" "$probe" --stop >/dev/null 2>&1; then fail "dde_probe --stop found a sim"; else echo "ok   dde_probe --stop finds none"; fi

echo "== a bad scenario"
"$wine" "$sim" --scenario "$(winpath "$work/bad.scn")" >"$work/sim.out" 2>"$work/sim.err" </dev/null
rc=$?
if [ "$rc" = 2 ] && grep -q "bad.scn:2: locked-polls: 'many' is not a number" "$work/sim.err"; then
  echo "ok   bad scenario: exit status 2, $(grep 'lumenpost-sim:' "$work/sim.err" | tr -d '\r')"
else
  fail "bad scenario: exit status $rc, $(cat "$work/sim.err")"
fi

if [ "$failures" = 0 ]; then
  echo "PASS lumenpost-sim under Wine"
  exit 0
fi
echo "FAIL lumenpost-sim under Wine: $failures failed"
exit 1
