#!/usr/bin/env bash
# Runs the tests on a machine made busy on purpose, as a shared CI machine may be: builds a
# variant, starts one busy loop per core, runs ctest at twice the cores with every test repeated
# until it fails (N runs, 3 by default), runs each test program whole once, stops the busy loops
# and prints how many runs passed. Exits with 1 when any run failed.
#
#   scripts/stress-tests.sh [-asan] [-R REGEX] [-programs 'NAME...'] [N]
#
# -asan (or QIV_STRESS_VARIANT=asan) takes the sanitizer build instead of the plain one.
# -R passes a test name pattern to ctest; -programs builds and runs whole only the named test
# programs (such as qiv_io_tests) instead of building everything and running every program.
set -euo pipefail
cd "$(dirname "$0")/.."

variant=${QIV_STRESS_VARIANT:-plain}
regex=
programs=
repeat=3
while [ $# -gt 0 ]; do
  case "$1" in
    -asan) variant=asan ;;
    -R) regex=$2; shift ;;
    -programs) programs=$2; shift ;;
    -h|-help|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *)
      if ! [[ "$1" =~ ^[1-9][0-9]*$ ]]; then
        echo "stress-tests.sh: unknown argument '$1' (try -help)" >&2
        exit 2
      fi
      repeat=$1 ;;
  esac
  shift
done

cores=$(nproc)
build=build/$variant
case "$variant" in
  plain)
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQIV_BENCH=ON -DQIV_WERROR=ON
    timeout=300 ;;
  asan)
    cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=Debug -DQIV_SANITIZE=ON -DQIV_WERROR=ON
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1
    timeout=600 ;;
  *)
    echo "stress-tests.sh: no variant '$variant' (plain or asan)" >&2
    exit 2 ;;
esac
# shellcheck disable=SC2086  # the list of programs is split on purpose
ninja -C "$build" $programs

busy=()
stop_busy() {
  for pid in "${busy[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${busy[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  busy=()
}
trap stop_busy EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for _ in $(seq "$cores"); do
  ( while :; do :; done ) &
  busy+=("$!")
done
echo "=== ${#busy[@]} busy loops on $cores cores; ctest -j $((2 * cores)), each test up to $repeat runs"

logs=$build/stress
mkdir -p "$logs"
ctest_args=(--test-dir "$build" --output-on-failure --no-tests=error -j "$((2 * cores))" --timeout "$timeout"
            --repeat "until-fail:$repeat")
[ -n "$regex" ] && ctest_args+=(-R "$regex")
ctest_status=0
ctest "${ctest_args[@]}" > "$logs/ctest.log" 2>&1 || ctest_status=$?
ctest_summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of' "$logs/ctest.log" || true)
if [ "$ctest_status" -ne 0 ]; then
  grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception|Not Run)' \
    "$logs/ctest.log" || tail -n 40 "$logs/ctest.log"
fi

if [ -z "$programs" ]; then
  programs=$(find "$build" -type f -name '*_tests' -perm -u+x -printf '%f\n' | sort)
fi
whole_passed=0
whole_failed=()
for name in $programs; do
  path=$(find "$build" -type f -name "$name" -perm -u+x | head -n 1)
  if [ -z "$path" ]; then
    whole_failed+=("$name (not built)")
    continue
  fi
  # A whole program runs every test of one library in turn: allow it the time of many tests.
  if QIV_BUILD_DIR=$PWD/$build timeout "$((timeout * 6))" "$path" > "$logs/$name.log" 2>&1; then
    whole_passed=$((whole_passed + 1))
  else
    whole_failed+=("$name")
    grep -E '^\[  FAILED  \]' "$logs/$name.log" | sort -u || tail -n 20 "$logs/$name.log"
  fi
done
stop_busy

whole_count=$((whole_passed + ${#whole_failed[@]}))
echo
echo "=== ctest ($variant, up to $repeat runs per test, -j $((2 * cores)) under load): ${ctest_summary:-no summary, see $logs/ctest.log}"
echo "=== programs run whole: $whole_passed of $whole_count passed${whole_failed[*]:+; failed: ${whole_failed[*]}}"
echo "=== logs in $logs"
[ "$ctest_status" -eq 0 ] && [ "${#whole_failed[@]}" -eq 0 ]
