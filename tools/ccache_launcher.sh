#!/usr/bin/env bash
# The compiler cache every build of this checkout goes through (CMakeLists.txt, fuzz/run.sh): paths
# under the checkout are taken relative to it and the working folder is left out of the hash, so clones
# in different folders share one cache. Usage: ccache_launcher.sh COMPILER ARGS...
# Without ccache the compiler runs as it is. The precompiled headers (CMakeLists.txt) are cached only when
# their defines and time macros are left out of the check (pch_defines, time_macros); no source uses
# __DATE__ or __TIME__ (the build date is a definition of its own).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
command -v ccache >/dev/null 2>&1 || exec "$@"
export CCACHE_BASEDIR=${here%/tools}
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=include_file_mtime,include_file_ctime,pch_defines,time_macros
exec ccache "$@"
