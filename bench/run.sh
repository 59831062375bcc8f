#!/usr/bin/env bash
# Benchmarks of the update engine against curl and OpenSSL; --help lists the options.
# Needs a configured build folder (tqctl is built when missing), nginx, curl, openssl
# and /usr/bin/time. Prints one table on standard output.
set -euo pipefail
python=/usr/bin/python3
[ -x "$python" ] || python=python3
exec "$python" "$(dirname "$0")/bench.py" "$@"
