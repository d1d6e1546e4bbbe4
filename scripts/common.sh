# Shared by run.sh and test.sh: install what is missing, configure, build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TARNVIEW_BUILD_DIR:-$ROOT/build}"
# Parallel jobs for the build (and the test run); all cores unless told otherwise.
JOBS="${TARNVIEW_JOBS:-$(nproc)}"

"$ROOT/scripts/deps.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --parallel "$JOBS"
