# Sourced by the project's scripts: compiler cache shared by every build folder of this tree.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
export CCACHE_NOHASHDIR=true
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
jobs_default=$(nproc 2>/dev/null || echo 2)
export QORV_JOBS="${QORV_JOBS:-$jobs_default}"
