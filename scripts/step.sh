# Sourced by the build scripts: `step NAME COMMAND...` runs the command
# between two banner lines, the second giving how long it took.
step() {
  local name=$1
  shift
  echo "=== ${name}"
  local start=$SECONDS
  "$@"
  echo "=== ${name}: done in $((SECONDS - start))s"
}
