#!/usr/bin/env bash
# Fuzzes korvel's readers and parsers with libFuzzer (clang, AddressSanitizer,
# UndefinedBehaviorSanitizer), building them in build-fuzz/.
#
#   scripts/fuzz.sh TARGET SECONDS [libFuzzer flags...]   fuzz one target
#   scripts/fuzz.sh all SECONDS [libFuzzer flags...]      fuzz every target in turn
#   scripts/fuzz.sh merge TARGET                          minimise what was found into fuzz/corpus/TARGET
#   scripts/fuzz.sh list                                  the targets
#
# New inputs collect in build-fuzz/corpus/TARGET; crashes, leaks, timeouts and
# broken properties are written to build-fuzz/findings/TARGET/. Each run prints
# its executions, executions per second and findings; the exit status is 1 when
# any run found something.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
build=build-fuzz
# fuzz/targets.txt lists each target with its dictionary (fuzz/dict/DICT.dict).
targets=()
declare -A dicts=()
while read -r name dict _; do
  case "$name" in '' | '#'*) continue ;; esac
  targets+=("$name")
  dicts[$name]=${dict:-$name}
done <fuzz/targets.txt

dict_of() { echo "${dicts[$1]}"; }

usage() {
  sed -n '4,7s/^# \{0,1\}//p' "${BASH_SOURCE[0]}" >&2
  exit 2
}

known() { [[ " ${targets[*]} " == *" $1 "* ]] || { echo "unknown target \`$1\`; targets: ${targets[*]}" >&2; exit 2; }; }

build_targets() {
  local cxx=${KORVEL_FUZZ_CXX:-clang++-14}
  command -v "$cxx" >/dev/null || { echo "$cxx not found: run scripts/setup.sh" >&2; exit 1; }
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" \
    -DKORVEL_FUZZ=ON -DKORVEL_TESTS=OFF >/dev/null &&
    cmake --build "$build" -j"${KORVEL_JOBS:-2}" >/dev/null || { echo "fuzz build failed" >&2; exit 1; }
}

# run TARGET SECONDS [flags...]: one libFuzzer run; prints its figures and findings.
run() {
  local target=$1 seconds=$2
  shift 2
  local work="$build/corpus/$target" findings="$build/findings/$target" log="$build/logs/$target.log"
  mkdir -p "$work" "$findings" "$build/logs"
  local seeds=(fuzz/corpus/"$target" fuzz/regressions/"$target")
  local existing=()
  for d in "${seeds[@]}"; do [ -d "$d" ] && existing+=("$d"); done
  local before
  before=$(ls "$findings" | wc -l)
  echo "==> $target for ${seconds}s"
  ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1} \
    "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=2 -report_slow_units=1 -rss_limit_mb=2048 -print_final_stats=1 \
    -dict="fuzz/dict/$(dict_of "$target").dict" -artifact_prefix="$findings/" "$@" "$work" "${existing[@]}" \
    >"$log" 2>&1
  local rc=$?
  local execs rate
  execs=$(awk '/stat::number_of_executed_units/{print $2}' "$log")
  rate=$(awk '/stat::average_exec_per_sec/{print $2}' "$log")
  echo "$target: ${execs:-?} executions, ${rate:-?}/s, corpus $(ls "$work" | wc -l) inputs, exit $rc"
  local new
  new=$(ls -t "$findings" | head -n $(($(ls "$findings" | wc -l) - before)))
  if [ "$rc" -ne 0 ] || [ -n "$new" ]; then
    grep -E '^(==[0-9]+==ERROR|SUMMARY|property broken|.*runtime error)' "$log" | head -5
    for f in $new; do echo "finding: $findings/$f"; done
    echo "log: $log"
    return 1
  fi
}

merge() {
  local target=$1 merged
  merged=$(mktemp -d)
  mkdir -p "$build/corpus/$target"
  "$build/fuzz/fuzz_$target" -merge=1 "$merged" fuzz/corpus/"$target" "$build/corpus/$target" >/dev/null 2>&1 ||
    { echo "merge of $target failed" >&2; rm -rf "$merged"; return 1; }
  rm -rf fuzz/corpus/"$target"
  mkdir -p fuzz/corpus/"$target"
  cp "$merged"/* fuzz/corpus/"$target"/
  rm -rf "$merged"
  echo "$target: fuzz/corpus/$target holds $(ls fuzz/corpus/"$target" | wc -l) inputs"
}

[ $# -ge 1 ] || usage
case "$1" in
  list) printf '%s\n' "${targets[@]}" ;;
  merge)
    [ $# -eq 2 ] || usage
    known "$2"
    build_targets
    merge "$2"
    ;;
  *)
    [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] || usage
    which=$1 seconds=$2
    shift 2
    if [ "$which" = all ]; then chosen=("${targets[@]}"); else known "$which"; chosen=("$which"); fi
    build_targets
    status=0
    for t in "${chosen[@]}"; do run "$t" "$seconds" "$@" || status=1; done
    exit $status
    ;;
esac
