#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a tiny host against
# it through pkg-config; the host loads the back end and calls it.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
libdir=$(ls -d "$tmp/prefix"/lib*/pkgconfig | head -1)
export PKG_CONFIG_PATH=$libdir
for f in bin/pktio include/packet_io/packet_io.h include/packet_io/packet_io_internal.h \
    share/man/man1/pktio.1 share/bash-completion/completions/pktio share/pktio/pktio-report.schema.json; do
  [ -e "$tmp/prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
cat > "$tmp/host.cpp" <<'CPP'
#include <stdio.h>
#include "packet_io.h"
int main()
{
    if (dl_io_set_work_thread_num(4) != 0 || dl_io_set_work_thread_num(129) != -1)
        return 1;
    printf("version %d drops %ld\n", dl_io_get_version(), dl_io_get_app_drop_num(0));
    return dl_io_get_version() == 20170120 ? 0 : 1;
}
CPP
# The back end takes the host's services from the program; this host uses
# the reference ones, installed as kova_support.
c++ -std=c++20 "$tmp/host.cpp" -o "$tmp/host" $(pkg-config --cflags --libs packet_io_pcap kova_support) \
    -Wl,-rpath,"$(dirname "$libdir")"
"$tmp/host"
"$tmp/prefix/bin/pktio" info >/dev/null
# The manual page renders, with the version filled in; the completion loads.
man -l "$tmp/prefix/share/man/man1/pktio.1" 2>/dev/null | grep -q "EXIT STATUS" || { echo "pktio.1 does not render" >&2; exit 1; }
grep -q '@PIO_VERSION@' "$tmp/prefix/share/man/man1/pktio.1" && { echo "pktio.1 lacks its version" >&2; exit 1; }
bash -c "source '$tmp/prefix/share/bash-completion/completions/pktio' && complete -p pktio" >/dev/null
echo "installed tree works"
