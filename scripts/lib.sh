# Shared by the scripts: root folder, job count, configure-and-build of one build folder.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${VANTRA_JOBS:-$(nproc)}

# configure <build-dir> [cmake args...]
configure() {
  local dir=$1
  shift
  cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
}
