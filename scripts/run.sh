#!/usr/bin/env bash
# Sets everything up and starts Tarnview against the bundled service.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
exec "$BUILD/bin/tarnview" "$@"
