#!/usr/bin/env bash
# The compiler cache every build of this checkout goes through (CMakeLists.txt, fuzz/run.sh): paths
# under the checkout are taken relative to it and the working folder is left out of the hash, so clones
# in different folders share one cache. Usage: ccache_launcher.sh COMPILER ARGS...
# Without ccache the compiler runs as it is.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
command -v ccache >/dev/null 2>&1 || exec "$@"
export CCACHE_BASEDIR=${here%/tools}
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=include_file_mtime,include_file_ctime
exec ccache "$@"
