# What a fresh clone of the project holds below a path: the files git tracks
# and the new ones it does not ignore, nothing built. Sourced by the scripts
# that pack or build the project the way its users get it.
#
#   fresh_copy ROOT PATH DEST    copies them from ROOT to DEST, keeping PATH
fresh_copy() {
  local root=$1 path=$2 dest=$3
  mkdir -p "$dest"
  (cd "$root" && git ls-files -z --cached --others --exclude-standard -- "$path") |
    (cd "$root" && xargs -0 cp --parents -t "$dest")
}
