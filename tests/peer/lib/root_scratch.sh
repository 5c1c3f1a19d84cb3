# The scratch folder of a root peer script, outside the work tree. The helper honours a settings
# file, and the tools and keys it names, only on a road of folders that belong to root and that
# nobody else can write; a clone of the repository need not lie on one (under /tmp, in a home
# folder). What the scripts run as another account (nobody) must be reachable by that account,
# which a clone inside a folder of mode 0700 is not: such things are copied in here.

# root_scratch NAME: prints the path of a new folder NAME.XXXXXX under /var/lib, root's, mode
# 0755, every folder above it root's and writable by nobody else. The caller removes it.
root_scratch() {
  local dir
  dir="$(mktemp -d -p /var/lib "$1.XXXXXX")" || return 1
  chmod 0755 "$dir"
  printf '%s\n' "$dir"
}
