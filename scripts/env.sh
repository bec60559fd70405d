# Sourced by the project's scripts: compiler cache shared by every build folder of this tree. The
# tree's own path, not a link's to it: the compiler is given the real paths, and the cache makes
# those under its base folder relative (so every clone, however it is reached, shares the cache).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)}"
export CCACHE_NOHASHDIR=true
# Without HOME the cache keeps its own default folder.
if [ -z "${CCACHE_DIR:-}" ] && [ -n "${HOME:-}" ]; then
  export CCACHE_DIR="$HOME/.cache/ccache"
fi
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
jobs_default=$(nproc 2>/dev/null || echo 2)
export QORV_JOBS="${QORV_JOBS:-$jobs_default}"
