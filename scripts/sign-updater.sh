#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Signing of updaters.
#
#   sign-updater.sh keygen DIR       makes DIR/updater-private.pem (mode 0600, keep
#                                    it secret) and DIR/updater-public.pem (give its
#                                    path to the program as TARNVIEW_UPDATE_KEY)
#   sign-updater.sh sign KEY FILE    writes FILE.sig: the raw 64-byte Ed25519
#                                    signature of FILE made with the private KEY
set -euo pipefail

usage() {
  echo "usage: $0 keygen DIR | $0 sign PRIVATE-KEY.pem FILE" >&2
  exit 2
}

[ $# -ge 1 ] || usage
case "$1" in
  keygen)
    [ $# -eq 2 ] || usage
    dir=$2
    mkdir -p -- "$dir"
    private="$dir/updater-private.pem"
    public="$dir/updater-public.pem"
    if [ -e "$private" ]; then
      echo "$private exists; not overwriting it" >&2
      exit 1
    fi
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$private")
    openssl pkey -in "$private" -pubout -out "$public"
    echo "private key: $private"
    echo "public key:  $public"
    ;;
  sign)
    [ $# -eq 3 ] || usage
    key=$2
    file=$3
    [ -f "$file" ] || { echo "no such file: $file" >&2; exit 1; }
    if ! openssl pkeyutl -sign -rawin -inkey "$key" -in "$file" -out "$file.sig.tmp"; then
      rm -f -- "$file.sig.tmp"
      echo "signing failed: is $key an Ed25519 private key?" >&2
      exit 1
    fi
    size=$(stat -c %s -- "$file.sig.tmp")
    if [ "$size" -ne 64 ]; then
      rm -f -- "$file.sig.tmp"
      echo "signature is $size bytes, not 64: is $key an Ed25519 private key?" >&2
      exit 1
    fi
    mv -f -- "$file.sig.tmp" "$file.sig"
    echo "signature: $file.sig"
    ;;
  *)
    usage
    ;;
esac
