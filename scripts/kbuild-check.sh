#!/bin/sh
# Compile check of the kernel modules against Debian's real kernel headers
# with kbuild: drivers/ (every module source found there), the board's
# stand-in modules in sim/modules/, the hostk fixture module and the shared
# records' fixture. Nothing is loaded; modpost's unresolved symbols (the
# board-support services) are warnings.
# Needs root for apt-get when the headers are missing.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
out=${KBUILD_CHECK_OUT:-$here/build/kbuild}

headers=$(ls -d /usr/src/linux-headers-*-amd64 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$headers" ]; then
  echo "kbuild-check: installing linux-headers-amd64"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq linux-headers-amd64 >/dev/null
  headers=$(ls -d /usr/src/linux-headers-*-amd64 | sort -V | tail -n 1)
fi
echo "kbuild-check: headers $headers"

# One kbuild folder per module group; sources are copied so no build output
# lands in the tree.
check() {  # name, source files...
  name=$1
  shift
  dir=$out/$name
  rm -rf "$dir"
  mkdir -p "$dir"
  objs=""
  for src in "$@"; do
    cp "$src" "$dir/"
    objs="$objs $(basename "${src%.c}").o"
  done
  for h in $(dirname "$1")/*.h; do [ -e "$h" ] && cp "$h" "$dir/"; done
  {
    # A module of several sources links them into one NAME.ko.
    if [ "${KBUILD_ONE_MODULE:-}" = 1 ]; then
      echo "obj-m += $name.o"
      echo "$name-y :=$objs"
    else
      for o in $objs; do echo "obj-m += $o"; done
    fi
    echo "ccflags-y += -I$here/drivers/include -I$here/sim/bsp/include -Werror"
  } >"$dir/Kbuild"
  echo "kbuild-check: $name:$objs"
  make -s -C "$headers" M="$dir" KBUILD_MODPOST_WARN=1 ${KBUILD_CHECK_SPARSE:+C=2} modules
}

check fixture "$here/tests/sim/hostk/fixture.c" "$here/tests/sim/hostk/user.c" \
  "$here/tests/sim/hostk/missing.c" "$here/tests/sim/hostk/leak.c"
check uapi "$here/tests/drivers/uapi_fixture.c"
# The board's stand-in driver modules, one module per source (the capture
# module builds as path 0 here).
check standins "$here"/sim/modules/*.c

# name:folder of each module's sources under drivers/
for mod in encunit:qv_codec/enc dispmux:qv_mux frontsens:frontsens; do
  srcs=$(find "$here/drivers/${mod#*:}" -maxdepth 1 -name '*.c' 2>/dev/null | sort || true)
  [ -n "$srcs" ] && KBUILD_ONE_MODULE=1 check "${mod%%:*}" $srcs
done
echo "kbuild-check: ok"
