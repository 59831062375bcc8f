#!/usr/bin/env bash
# Builds the native test suites with AddressSanitizer and UndefinedBehaviorSanitizer
# (preset asan, build-asan/) and runs all of them, then builds the suites with
# concurrency tests under ThreadSanitizer (preset tsan, build-tsan/) and runs those
# tests. Any finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
tq_install "${tq_packages_build[@]}" "${tq_packages_native_test[@]}"

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# Every suite but the window tests, which drive GTK and WebKit in a real window: their
# leaks and threads are not ours to chase here (the window's script bridge is tested
# on its own, and runs).
cmake --preset asan
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 300 -E '^ui_window_tests$'

# The tests where threads meet: the application object served from several threads,
# one HTTP client shared by threads, cancellation from another thread, the resolver
# thread that outlives a timed-out connect, the reaper thread of a started child (and
# the game it tells the launcher has ended), the script bridge's worker and its queue to
# the page, the thread that writes and
# hashes a large download while the body is read, the threads that compress a release's
# chunks, the window of files fetched ahead of their turn (with their hosts and the run's
# one view of their health, over one HTTP/2 connection, and with a file changed while the
# files before it come in), a signed manifest and its signature asked for at once at each
# of two hosts (and asked for again when missing), the queue of a publish's jobs and a
# site published into with it, the fault matrix with the window open, the gate that pauses and
# limits a client's transfers from another thread (with the window's announcement that
# an update ends), the packs fetched on threads of their own beside the run, the room for
# transfers that they and the window share, and the old copies hashed while the manifest
# comes, and the state file of many files decoded on every core.
tsan_suites=(base_tests platform_tests launcher_tests ui_tests update_tests release_tests)
tsan_tests='AskProgram\.|CancelContext\.|PlayStartsNoSecondGame|SyncFilesTest\.AFileChangedDuringTheRun|HttpClientThreads\.|HttpClientHttp2\.|CancelFromAnotherThread|HangingResolver|FinishedChildIsReaped|ServesSeveralThreadsAtOnce|ScriptBridge\.|SingleInstance\.|FileLock\.|HashingWriter\.|DownloadTest\.ACutOffLargeBody|DeltaDownloadTest\.|CompressedForms|FetchWindow|MirrorTest\.|HostViewTest\.|TwoHostsTest\.|LooksAgainOnce|CoreQueue\.|SitePublishTest\.|FaultMatrixTest\.NoFault.*Window4|TransferGate\.|PausedRunTest\.|NoAnnouncementIsFetchedWhileAnUpdateRuns|APauseHoldsOnlyARun|PackDownloadTest\.|InFlight\.|EarlyHashes\.|ModState\.'
cmake --preset tsan
cmake --build build-tsan -j "$jobs" --target "${tsan_suites[@]}"
# Without address randomisation: ThreadSanitizer cannot lay out its shadow memory
# under the larger randomisation of newer kernels.
setarch "$(uname -m)" -R ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 300 -R "$tsan_tests"
