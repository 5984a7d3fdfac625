# The hardening runs of the test command: the whole test suite built with
# AddressSanitizer and UndefinedBehaviorSanitizer, and short runs of the fuzz
# targets. Sourced after common.sh (SKYGLASS_ROOT).
#
# Every step checks its own status: these functions run in || lists, where
# the shell ignores set -e.

SKYGLASS_CLANG=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)

# Configures and builds a clang build directory.
build_with_clang() {
  local dir=$1
  shift
  cmake -S "$SKYGLASS_ROOT" -B "$SKYGLASS_ROOT/$dir" -G Ninja -DSKYGLASS_WERROR=ON "${SKYGLASS_CLANG[@]}" "$@" || return 1
  cmake --build "$SKYGLASS_ROOT/$dir" || return 1
}

# Sanitizer settings of a run whose reports (of every process, also of a
# child no test waits for) are written as files into the given directory.
sanitizer_environment() {
  local reports=$1
  export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$reports/asan"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
}

# Builds build-asan (clang, -DSKYGLASS_SANITIZE=ON) and runs every test in
# it. Fails when a test fails or any process wrote a sanitizer report.
run_sanitized_tests() {
  build_with_clang build-asan -DSKYGLASS_SANITIZE=ON -DSKYGLASS_BENCH=OFF || return 1
  local reports="$SKYGLASS_ROOT/build-asan/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports" || return 1
  local status=0
  (
    sanitizer_environment "$reports"
    ctest --test-dir "$SKYGLASS_ROOT/build-asan" --output-on-failure -j "$(nproc)" --timeout 900
  ) || status=$?
  if [ -n "$(ls -A "$reports")" ]; then
    echo "Sanitizer reports of the sanitized test run:" >&2
    for report in "$reports"/*; do
      echo "--- $report" >&2
      cat "$report" >&2
    done
    status=1
  fi
  return $status
}

# Builds the fuzz targets into build-fuzz (clang, -DSKYGLASS_FUZZ=ON).
build_fuzz_targets() {
  build_with_clang build-fuzz -DSKYGLASS_FUZZ=ON -DSKYGLASS_TESTS=OFF -DSKYGLASS_BENCH=OFF "$@"
}

# Runs each fuzz target for a short bounded time (its CTest test).
run_fuzz_tests() {
  build_fuzz_targets || return 1
  ctest --test-dir "$SKYGLASS_ROOT/build-fuzz" --output-on-failure -j "$(nproc)"
}

# Both runs, the second also when the first failed.
run_hardening() {
  local status=0
  run_sanitized_tests || status=$?
  run_fuzz_tests || status=$?
  return $status
}
