# Stand-in for the site's /etc/profile.d/modules.sh: defines the `module`
# command, which knows the one module `license` (lmstat is already on PATH).
module() {
  case "$*" in
    "load license") return 0 ;;
    *)
      echo "module: cannot handle: $*" >&2
      return 1
      ;;
  esac
}
