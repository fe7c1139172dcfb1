# Sourced by the end-to-end scripts that change what the whole machine
# shares (/run/user, the CA bundle): runs the calling script again inside a
# private mount namespace, where such changes stay, or skips the test
# (status 77) where a namespace cannot be had (not root).
#
#   source mount-namespace.sh; in_private_mount_namespace NAME "$@"
in_private_mount_namespace() {
  local name=$1
  shift
  [[ ${1:-} == --inside ]] && return 0
  if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "$name: skipped, a mount namespace needs root" >&2
    exit 77
  fi
  exec unshare --mount --propagation private "$0" --inside
}
