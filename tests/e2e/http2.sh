#!/usr/bin/env bash
# Parallel calls to a server that speaks HTTP/2 over TLS share one
# connection. The test's own certificate is trusted only inside a private
# mount namespace, where the system's CA bundle is replaced by one that adds
# it: the proxy keeps its default CA store, and the machine's is untouched.
#
#   tests/e2e/http2.sh      (as root: it needs a mount namespace)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

source "$here/mount-namespace.sh"
in_private_mount_namespace http2 "$@"

work=$(mktemp -d "${TMPDIR:-/tmp}/wistmoor-http2.XXXXXX")
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
bundle=/etc/ssl/certs/ca-certificates.crt
cat "$bundle" "$work/cert.pem" >"$work/bundle.crt"
mount --bind "$work/bundle.crt" "$bundle"
WISTMOOR_TEST_TLS_DIR="$work" node --test --test-reporter=spec "$here/http2.test.mjs"
