#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The host developer's kit as a developer meets it: everything here uses the
# installed tree (the prefix that the kit_install fixture fills), never the
# build tree, except pio_gencap for test captures and the build tree that
# cpack packs. Exit 77: skipped, with one line saying why.
#   kit.sh files    PREFIX [DOXYGEN]   (DOXYGEN: the build made the API reference with it)
#   kit.sh replay   PREFIX GENCAP link|own|dlopen
#   kit.sh cmake    PREFIX GENCAP
#   kit.sh inline   PREFIX GENCAP
#   kit.sh deb      BUILD
set -euo pipefail
# Each check reads a command's whole output before grep judges it: under
# pipefail, 'cmd | grep -q' fails when grep's early exit cuts cmd off.
what=$1
shift

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() { echo "skipped: $*"; exit 77; }
need_root() { [ "$(id -u)" -eq 0 ] || skip "needs root (every worker opens a packet socket)"; }
need() { command -v "$1" >/dev/null || skip "needs $1"; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The frame and byte totals of a capture as tshark reads it: "frames bytes".
tshark_totals() {
  tshark -r "$1" -T fields -e frame.cap_len 2>/dev/null | awk '{ n++; b += $1 } END { printf "%d %d\n", n, b }'
}

# Runs a counting example on a generated capture through WORKERS workers and
# compares its total line with tshark's. The example links "dumpfile" itself,
# in a directory of its own under TMPDIR that it removes at the end, and
# keeps standard output for its report: the back end's lines go to stderr.
check_count_host() { # host gencap workers
  local host=$1 gencap=$2 workers=$3 run=$tmp/run-$RANDOM
  mkdir -p "$run/tmp" "$run/cwd"
  "$gencap" "$run/cap.pcap" 30000 --pairs 200 >/dev/null
  local out
  out=$(cd "$run/cwd" && TMPDIR=$run/tmp "$host" ../cap.pcap "$workers" 2>"$run/stderr") ||
    fail "$host exited with $?: $out $(cat "$run/stderr")"
  read -r frames bytes < <(tshark_totals "$run/cap.pcap")
  local want="total: $frames frames, $bytes bytes"
  grep -qxF "$want" <<<"$out" || fail "$(basename "$host") $workers workers: want '$want', got: $(grep '^total' <<<"$out")"
  [ "$(grep -c '^worker ' <<<"$out")" -eq "$workers" ] || fail "expected a line per worker: $out"
  [ "$(wc -l <<<"$out")" -eq $((workers + 1)) ] || fail "standard output holds more than the report: $out"
  grep -q 'clear all context success' "$run/stderr" || fail "the replay did not end through the exit callback: $(cat "$run/stderr")"
  local left
  left=$(find "$run/tmp" "$run/cwd" -mindepth 1)
  [ -z "$left" ] || fail "left behind: $left"
  echo "$(basename "$host"), $workers workers: $want (tshark agrees)"
}

case $what in
files)
  prefix=$1 doxygen=${2:-}
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  for f in bin/pktio include/packet_io/packet_io.h include/packet_io/packet_io_services.h \
      include/packet_io/packet_io_internal.h lib/libkova_services.a lib/cmake/packet_io_pcap/packet_io_pcapConfig.cmake \
      share/doc/packet_io/host-guide.md share/doc/packet_io/LICENSE share/doc/packet_io/examples/count_replay.c \
      share/man/man1/pktio.1 share/bash-completion/completions/pktio share/pktio/pktio-report.schema.json; do
    [ -e "$prefix/$f" ] || fail "not installed: $f"
  done
  # The manual page renders, with the version filled in; the completion loads.
  grep -q "EXIT STATUS" <<<"$(man -l "$prefix/share/man/man1/pktio.1" 2>/dev/null)" || fail "pktio.1 does not render"
  ! grep -q '@PIO_VERSION@' "$prefix/share/man/man1/pktio.1" || fail "pktio.1 lacks its version"
  bash -c "source '$prefix/share/bash-completion/completions/pktio' && complete -p pktio" >/dev/null ||
    fail "the bash completion does not load"
  # The API reference: its HTML, and a page that man finds by a function's name.
  if [ -n "$doxygen" ]; then
    [ -s "$prefix/share/doc/packet_io/html/index.html" ] || fail "not installed: share/doc/packet_io/html/index.html"
    page=$(MANPATH=$prefix/share/man man -P cat 3 dl_io_init 2>&1) || fail "man 3 dl_io_init: $page"
    grep -q 'dl_io_init' <<<"$page" || fail "man 3 dl_io_init shows no dl_io_init: $page"
    # A header's SYNOPSIS is the line a host copies; each function has a
    # whatis line of its own (man -k tells them apart).
    grep -q '#include <packet_io.h>' <<<"$(MANPATH=$prefix/share/man man -P cat 3 packet_io.h 2>&1)" ||
      fail "man 3 packet_io.h: its SYNOPSIS is not #include <packet_io.h>"
    if command -v lexgrog >/dev/null; then
      m3=$prefix/share/man/man3
      for f in dl_io_init dl_io_run KOVA_lqueue_create; do
        w=$(lexgrog "$m3/$f.3") || fail "lexgrog $f.3: $w"
        grep -q "\"$f - " <<<"$w" || fail "the whatis line of $f is not its own: $w"
      done
    fi
    ! ls "$prefix/share/man/man3" | grep -q '^@' || fail "pages for unnamed entities installed: $(ls "$prefix/share/man/man3" | grep '^@')"
  fi
  # Versioned file, SONAME of the major version, and the name hosts load.
  so=$(readlink -f "$prefix/lib/libpacket_io_pcap.so")
  [ "$(basename "$so")" = "libpacket_io_pcap.so.1.0.0" ] || fail "libpacket_io_pcap.so -> $so"
  grep -q 'SONAME.*\[libpacket_io_pcap.so.1\]' <<<"$(readelf -d "$so")" || fail "SONAME: $(readelf -d "$so" | grep SONAME)"
  # One version everywhere, and each .pc names just what its way needs.
  inc="-I$prefix/lib/pkgconfig/../../include/packet_io"
  lib="-L$prefix/lib/pkgconfig/../../lib"
  while IFS='|' read -r pc want; do
    [ "$(pkg-config --modversion "$pc")" = 1.0.0 ] || fail "$pc version $(pkg-config --modversion "$pc")"
    got=$(pkg-config --cflags --libs "$pc" | sed 's/ *$//')
    [ "$got" = "$inc $want" ] || fail "$pc: want '$inc $want', got '$got'"
  done <<EOP
packet_io_pcap|$lib -lpacket_io_pcap
kova_host|$lib -lpacket_io_pcap -lkova_services -lstdc++ -lkova_support -pthread
kova_support|$lib -lkova_support
EOP
  grep -Eq '^version +20170120( |$)' <<<"$("$prefix/bin/pktio" info)" || fail "pktio info: $("$prefix/bin/pktio" info)"
  grep -qx 'pktio 1.0.0' <<<"$("$prefix/bin/pktio" --version)" || fail "pktio --version: $("$prefix/bin/pktio" --version)"
  # The headers are C: a strict C compiler takes them all.
  printf '#include "%s"\n' packet_io.h packet_io_services.h packet_io_internal.h KOVA_list_queue.h \
    KOVA_runtime_log.h net/kova_net.h >"$tmp/all.c"
  echo 'int main(void) { return dl_io_get_version() == 20170120 ? 0 : 1; }' >>"$tmp/all.c"
  cc -std=c11 -Wall -Wextra -Werror -c "$tmp/all.c" -o "$tmp/all.o" $(pkg-config --cflags packet_io_pcap)
  # Every installed header, alone, is clean for a host that builds with
  # -Werror: C11 and C++14, pedantic, with each compiler there is.
  for h in $(cd "$prefix/include/packet_io" && find . -name '*.h' | sort); do
    for c in "gcc -x c -std=c11" "g++ -x c++ -std=c++14" "clang -x c -std=c11" "clang++ -x c++ -std=c++14"; do
      command -v "${c%% *}" >/dev/null || continue
      out=$($c -fsyntax-only -Wall -Wextra -Wpedantic -Werror $(pkg-config --cflags packet_io_pcap) \
        "$prefix/include/packet_io/$h" 2>&1) || fail "$h under $c -Wall -Wextra -Wpedantic -Werror: $out"
    done
  done
  echo "installed tree: files, SONAME, pkg-config flags and C headers as expected"
  ;;
replay)
  prefix=$1 gencap=$2 way=$3
  need_root
  need tshark
  export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
  ex=$prefix/share/doc/packet_io/examples
  rpath=-Wl,-rpath,$(pkg-config --variable=libdir packet_io_pcap)
  if [ "$way" = link ]; then
    host=$tmp/count_replay
    cc -std=c11 -Wall -Wextra -Werror "$ex/count_replay.c" -o "$host" $(pkg-config --cflags --libs kova_host) "$rpath"
  elif [ "$way" = own ]; then
    # The linker refuses a host that leaves any import of the back end undefined.
    host=$tmp/count_replay_own
    cc -std=c11 -Wall -Wextra -Werror "$ex/count_replay.c" "$ex/own_services.c" -o "$host" \
      $(pkg-config --cflags --libs packet_io_pcap) "$rpath"
    ! grep -q 'NEEDED.*kova' <<<"$(readelf -d "$host")" || fail "the host with its own services links the reference kit"
  else
    host=$tmp/count_replay_dlopen
    cc -std=c11 -Wall -Wextra -Werror "$ex/count_replay_dlopen.c" -o "$host" $(pkg-config --cflags kova_host) \
      $(pkg-config --variable=dlopen_libs kova_host) "$rpath"
    # It must not be linked with the back end: it loads it.
    ! grep -q 'NEEDED.*packet_io_pcap' <<<"$(readelf -d "$host")" || fail "the dlopen host links the back end"
  fi
  for workers in 1 4; do check_count_host "$host" "$gencap" $workers; done
  ;;
cmake)
  prefix=$1 gencap=$2
  out=$prefix/../kit-examples
  rm -rf "$out"
  cmake -S "$prefix/share/doc/packet_io/examples" -B "$out" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
  cmake --build "$out" >/dev/null
  echo "examples built with find_package(packet_io_pcap) against $prefix"
  if [ "$(id -u)" -eq 0 ] && command -v tshark >/dev/null; then
    check_count_host "$out/count_replay" "$gencap" 3
    check_count_host "$out/count_replay_dlopen" "$gencap" 2
    check_count_host "$out/count_replay_own" "$gencap" 5
  else
    echo "not run: the replays need root and tshark"
  fi
  ;;
inline)
  prefix=$1 gencap=$2
  need_root
  need tshark; need tcpdump; need tcpreplay
  host=$prefix/../kit-examples/inline_filter
  [ -x "$host" ] || fail "$host not built (kit_cmake)"
  if [ "${KIT_IN_NETNS:-}" != 1 ]; then
    # A network namespace of this test's own: its devices go with it, however the test ends.
    KIT_IN_NETNS=1 exec unshare --net -- "$0" inline "$@"
  fi
  ip link set lo up
  stem=kit$(( $$ % 100000 ))
  a0=${stem}a0 a1=${stem}a1 b0=${stem}b0 b1=${stem}b1
  for pair in "$a0 $a1" "$b0 $b1"; do
    set -- $pair
    ip link add "$1" type veth peer name "$2"
    for d in "$1" "$2"; do
      echo 1 >"/proc/sys/net/ipv6/conf/$d/disable_ipv6"
      ip link set "$d" up
    done
  done
  # Small frames: on a loaded machine a burst of large ones can outrun the
  # capture ring, and that is not what this test is about.
  "$gencap" "$tmp/cap.pcap" 3000 --pairs 100 --size 64 >/dev/null
  port=40000
  rule="udp.dstport==$port || tcp.dstport==$port"
  read -r sent _ < <(tshark_totals "$tmp/cap.pcap")
  to_port=$(tshark -r "$tmp/cap.pcap" -Y "$rule" 2>/dev/null | wc -l)
  # The kernel's own counts, from this namespace's /proc/net/dev (/sys shows
  # the parent's): a veth device receives what its peer sent, and a frame
  # that the kernel's backlog (shared with every namespace on the machine)
  # refuses counts as a transmit drop of the sender.
  counter() { # device field
    awk -v d="$1:" -v f="$2" '$1 == d { print $f }' /proc/net/dev
  }
  kernel() { echo "$(counter "$a1" 3) $(counter "$b0" 3) $(counter "$b1" 13)"; }
  read -r rx_a1 rx_b0 lost < <(kernel)

  # The far side's frames, to see that none to the port got through.
  tcpdump -i "$b0" --immediate-mode -Q in -U -w "$tmp/out.pcap" 2>"$tmp/tcpdump.log" &
  dump=$!
  # Ended by SIGTERM once the traffic is through; the time limit is a backstop.
  "$host" "$a1" "$b1" $port 60 >"$tmp/host.log" 2>&1 &
  inline=$!
  for _ in $(seq 50); do
    grep -q listening "$tmp/tcpdump.log" && grep -q 'in line' "$tmp/host.log" && break
    sleep 0.1
  done
  sleep 0.3
  tcpreplay -q -i "$a0" --pps 2000 "$tmp/cap.pcap" >/dev/null 2>&1
  # The last frames of a burst on an otherwise quiet link can wait in the
  # capture ring, on a loaded machine for seconds, before they are handed over.
  sleep ${KIT_SETTLE_SECONDS:-5}
  kill -TERM $inline
  wait $inline || fail "inline_filter exited with $?: $(cat "$tmp/host.log")"
  sleep 0.2
  kill $dump
  wait $dump || true
  read -r rx_a1_end rx_b0_end lost_end < <(kernel)
  reached=$((rx_a1_end - rx_a1)) arrived=$((rx_b0_end - rx_b0)) lost=$((lost_end - lost))

  report=$(grep '^seen' "$tmp/host.log") || fail "no report: $(cat "$tmp/host.log")"
  read -r seen dropped forwarded queue_drops ring_drops < <(sed -E 's/[^0-9]+/ /g' <<<"$report")
  # Every frame that reached the device is seen by the callback or counted as
  # a drop, by the back end (full queues) or by libpcap (its ring).
  [ $((seen + queue_drops + ring_drops)) -eq "$reached" ] ||
    fail "$report; but the kernel delivered $reached frames to $a1"
  [ $((dropped + forwarded)) -eq "$seen" ] || fail "$report"
  # Which frames a drop took is unknown: the rule's count is exact when none
  # was dropped, and otherwise bounded by the drops.
  [ "$dropped" -le "$to_port" ] && [ "$dropped" -ge $((to_port - (sent - seen))) ] ||
    fail "$report; the capture holds $to_port frames to port $port, and $((sent - seen)) never reached the callback"
  [ $((arrived + lost)) -eq "$forwarded" ] ||
    fail "$report; but $arrived frames arrived at $b0 and the kernel dropped $lost on the way"
  left=$(tshark -r "$tmp/out.pcap" -Y "$rule" 2>/dev/null | wc -l)
  [ "$left" -eq 0 ] || fail "$left frames to port $port got through"
  echo "inline_filter: $report; $reached of $sent sent reached it, $to_port to port $port;" \
    "$arrived arrived on the far side, $lost dropped by the kernel on the way, none to port $port"
  ;;
deb)
  build=$1
  need dpkg-deb; need dpkg-shlibdeps; need dpkg-architecture; need lintian
  src=$(cd "$(dirname "$0")/../.." && pwd)
  arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  lib=usr/lib/$arch
  # The project's version with the Debian revision of the packaging's changelog.
  version=$(dpkg-parsechangelog -l "$src/cmake/debian/changelog" -S Version)
  [[ $version == 1.0.0-* ]] || fail "cmake/debian/changelog: latest entry $version"
  out=$(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" 2>&1) || fail "cpack: $out"
  debs=("$tmp"/pkg/*.deb)
  deb_of() { echo "$tmp/pkg/$1_${version}_$(dpkg-architecture -qDEB_HOST_ARCH).deb"; }
  [ "$(for d in "${debs[@]}"; do dpkg-deb -f "$d" Package; done | sort | tr '\n' ' ')" = \
    "libkova-support1 libpacket-io-pcap-dev libpacket-io-pcap1 pktio " ] || fail "packages: ${debs[*]##*/}"
  for d in "${debs[@]}"; do
    [ "$(dpkg-deb -f "$d" Version)" = "$version" ] || fail "${d##*/}: version $(dpkg-deb -f "$d" Version)"
    [ -z "$(dpkg-deb -f "$d" Recommends)" ] || fail "${d##*/} recommends $(dpkg-deb -f "$d" Recommends)"
  done
  field() { dpkg-deb -f "$(deb_of "$1")" "$2"; }
  # Each library package ships a symbols file, as Debian's libraries do: its
  # library's SONAME and package, and exactly the library's dynamic symbols.
  for pair in libpacket-io-pcap1:libpacket_io_pcap.so.1 libkova-support1:libkova_support.so.1; do
    pkg=${pair%%:*} so=${pair#*:}
    syms=$(dpkg-deb -I "$(deb_of "$pkg")" symbols 2>&1) || fail "$pkg has no symbols file: $syms"
    [ "$(head -1 <<<"$syms")" = "$so $pkg #MINVER#" ] || fail "$pkg symbols: $(head -1 <<<"$syms")"
    want=$(nm -D --defined-only "$build/$so" | awk '$2 ~ /^[BDRTVW]$/ { print $3 }' | sort)
    got=$(grep '^ ' <<<"$syms" | sed 's/^ \([^@]*\)@Base .*/\1/' | sort)
    [ "$got" = "$want" ] || fail "$pkg symbols file differs from $so's symbols: $(diff <(echo "$want") <(echo "$got"))"
  done
  grep -q 'libpcap0.8 ' <<<"$(field libpacket-io-pcap1 Depends)" || fail "libpacket-io-pcap1 Depends: $(field libpacket-io-pcap1 Depends)"
  for p in libpacket-io-pcap1 libkova-support1; do
    grep -qF "$p (= $version)" <<<"$(field pktio Depends)" || fail "pktio Depends lacks $p: $(field pktio Depends)"
  done
  ! grep -q 'libpacket-io-pcap-dev' <<<"$(field pktio Depends)" || fail "pktio needs the -dev package: $(field pktio Depends)"

  # Where each file belongs: the run-time libraries alone in their packages
  # (with the ldconfig trigger and an shlibs entry), the command in pktio, the
  # rest of the kit in -dev; each package with its copyright and changelogs.
  while read -r p want so; do
    d=$(deb_of "$p")
    files=$(dpkg-deb -c "$d" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }')
    docs=usr/share/doc/$p
    for f in copyright changelog.gz changelog.Debian.gz; do
      grep -qxF "$docs/$f" <<<"$files" || fail "$p lacks $docs/$f"
    done
    stray=$(grep -vE "^($want|$docs/(copyright|changelog(\.Debian)?\.gz))$" <<<"$files" || true)
    [ -z "$stray" ] || fail "$p holds files of another package: $stray"
    echo "$files" >>"$tmp/packaged"
    [ "$so" = - ] && continue
    [ "$(grep -v '^#' <<<"$(dpkg-deb -I "$d" triggers)")" = "activate-noawait ldconfig" ] ||
      fail "$p: triggers file: $(dpkg-deb -I "$d" triggers)"
    [ "$(dpkg-deb -I "$d" shlibs)" = "$so 1 $p (>= $version)" ] || fail "$p: shlibs: $(dpkg-deb -I "$d" shlibs)"
  done <<EOP
libpacket-io-pcap1 $lib/libpacket_io_pcap\.so\.1(\.0\.0)? libpacket_io_pcap
libkova-support1 $lib/libkova_support\.so\.1(\.0\.0)? libkova_support
pktio usr/(bin/pktio|share/man/man1/pktio\.1\.gz|share/bash-completion/completions/pktio|share/pktio/[^/]+) -
libpacket-io-pcap-dev usr/(include/packet_io/.+|lib/$arch/(lib[a-z_]+\.(so|a)|pkgconfig/[a-z_]+\.pc|cmake/packet_io_pcap/[^/]+)|share/doc/libpacket-io-pcap-dev/.+|share/man/man3/.+\.gz) -
EOP
  # Together they hold what a plain install does, each file once, at its
  # Debian place: the libraries in lib/<triplet>, the documents under the
  # -dev package's name, the man pages compressed; the license and the
  # changes are each package's copyright and changelog.gz.
  cmake --install "$build" --prefix "$tmp/plain" >/dev/null
  (cd "$tmp/plain" && find . ! -type d | sed 's|^\./||') | sed -E \
    -e '\#^share/doc/packet_io/(LICENSE|CHANGELOG\.md)$#d' -e "s#^lib/#$lib/#" \
    -e 's#^share/doc/packet_io/#share/doc/libpacket-io-pcap-dev/#' -e 's#^(share/man/.*)$#\1.gz#' \
    -e '\#^usr/#!s#^#usr/#' | sort >"$tmp/want"
  grep -vE '^usr/share/doc/[^/]+/(copyright|changelog(\.Debian)?\.gz)$' "$tmp/packaged" | sort >"$tmp/got"
  [ -z "$(uniq -d "$tmp/got")" ] || fail "in more than one package: $(uniq -d "$tmp/got")"
  diff "$tmp/want" "$tmp/got" >"$tmp/diff" || fail "the packages differ from a plain install (< install only, > packages only): $(cat "$tmp/diff")"

  # No maintainer scripts: ldconfig runs by trigger, and nothing keeps a
  # removed package in state rc.
  for d in "${debs[@]}"; do
    scripts=$(dpkg-deb -I "$d" | grep -oE '\b(preinst|postinst|prerm|postrm)\b' || true)
    [ -z "$scripts" ] || fail "${d##*/} has maintainer scripts: $scripts"
  done

  # Debian's own judge: any error fails, and so do the warnings named here
  # (with the pedantic and informational tags); the others are shown. An
  # optimised build has Debian's hardening flags (a debug build cannot
  # fortify).
  report=$(lintian -I --pedantic "${debs[@]}" 2>&1 | grep -v 'running with root privileges' || true)
  [ -z "$report" ] || echo "$report"
  ! grep -q '^E:' <<<"$report" || fail "lintian reports errors"
  tags='maintscript-calls-ldconfig|bad-whatis-entry'
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
  [[ $type == Release || $type == RelWithDebInfo || $type == MinSizeRel ]] &&
    tags+='|hardening-no-bindnow|hardening-no-fortify-functions'
  bad=$(grep -E ": ($tags) " <<<"$report" || true)
  [ -z "$bad" ] || fail "lintian: $bad"

  # Unpacked by dpkg into a scratch root with a database of its own (the
  # ldconfig trigger belongs to a real system root and does not run).
  root=$tmp/root
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  # pktio runs with the runtime packages alone, in a root of their own.
  runtime=()
  for d in "${debs[@]}"; do [[ $d == *-dev_* ]] || runtime+=("$d"); done
  rt=$tmp/runtime-root
  mkdir -p "$rt/var/lib/dpkg/info" "$rt/var/lib/dpkg/updates"
  touch "$rt/var/lib/dpkg/status"
  dpkg --root="$rt" --force-depends --force-not-root --unpack "${runtime[@]}" >/dev/null
  out=$("$rt/usr/bin/pktio" info 2>&1) || fail "pktio info without the -dev package: $out"
  dpkg --root="$root" --force-depends --force-not-root --unpack "${debs[@]}" >/dev/null
  for d in "${debs[@]}"; do
    p=$(dpkg-deb -f "$d" Package)
    grep -q '^Status: install ok unpacked' <<<"$(dpkg --root="$root" -s "$p")" || fail "$p not unpacked in $root"
  done
  # The copyright carries LICENSE's text; the changelogs are gzip -9n (no time stamp).
  diff <(sed -n '/^Redistribution/,$p' "$src/LICENSE") \
    <(sed -n '/^ Redistribution/,$p' "$root/usr/share/doc/pktio/copyright" | sed -E 's/^ //; s/^\.$//') >/dev/null ||
    fail "the copyright file's license text is not LICENSE's"
  cmp -s "$src/CHANGELOG.md" <(zcat "$root/usr/share/doc/libpacket-io-pcap1/changelog.gz") || fail "changelog.gz is not CHANGELOG.md"
  for gz in $(find "$root/usr/share" -name '*.gz'); do
    [ "$(od -An -tx1 -j3 -N5 "$gz" | tr -d ' ')" = 0000000000 ] || fail "${gz#$root/} has a name or time stamp"
  done
  # pktio runs from there, with the packaged libraries.
  out=$(LD_DEBUG=files "$root/usr/bin/pktio" info 2>&1) || fail "pktio info from the packages: $out"
  grep -Eq '^version +20170120( |$)' <<<"$out" || fail "pktio info from the packages: $out"
  loaded=$(sed -n '/calling init: /{s#.*calling init: ##; s#/bin/\.\./#/#; p}' <<<"$out")
  for so in libkova_support.so.1 libpacket_io_pcap.so.1; do
    grep -qxF "$root/$lib/$so" <<<"$loaded" || fail "pktio did not load the packaged $so: $loaded"
  done
  # A host builds with the packaged pkg-config files (prefix=/usr, plainly;
  # the scratch root is their sysroot) and CMake package, in lib/<triplet>.
  for pc in "$root/$lib"/pkgconfig/*.pc; do
    grep -qx 'prefix=/usr' "$pc" || fail "${pc#$root/}: $(grep '^prefix=' "$pc")"
  done
  export PKG_CONFIG_PATH=$root/$lib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
  [ "$(realpath "$(pkg-config --variable=libdir kova_host)")" = "$root/$lib" ] ||
    fail "kova_host libdir $(pkg-config --variable=libdir kova_host)"
  ex=$root/usr/share/doc/libpacket-io-pcap-dev/examples
  cc -std=c11 -Wall -Wextra -Werror "$ex/count_replay.c" -o "$tmp/host" \
    $(pkg-config --cflags --libs kova_host) -Wl,-rpath,"$root/$lib"
  libs=$(ldd "$tmp/host")
  grep -qF "$root/$lib/libpacket_io_pcap.so.1" <<<"$libs" || fail "the host does not find the packaged back end: $libs"
  cmake -S "$ex" -B "$tmp/examples" -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$tmp/examples" --target count_replay count_replay_dlopen >/dev/null
  libs=$(ldd "$tmp/examples/count_replay")
  grep -qF "$root/$lib/libpacket_io_pcap.so.1" <<<"$libs" || fail "find_package(packet_io_pcap) in $root: $libs"
  unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
  # Removed again, every package goes whole: none is left in state rc, and
  # no file stays behind.
  dpkg --root="$root" --force-depends --force-not-root --remove \
    $(for d in "${debs[@]}"; do dpkg-deb -f "$d" Package; done) >/dev/null
  left=$(dpkg --root="$root" -l 2>/dev/null | grep -E '^(rc|i|h|u|p)' | awk '{ print $1, $2 }' | grep -v '^un ' || true)
  [ -z "$left" ] || fail "after dpkg --remove: $left"
  stray=$(find "$root/usr" ! -type d 2>/dev/null | head -5 || true)
  [ -z "$stray" ] || fail "files left after the packages were removed: $stray"
  echo "${debs[*]##*/}: files where Debian puts them; no maintainer scripts; lintian: none of its errors or" \
    "of the named warnings; pktio info runs from a scratch root; count_replay builds there with pkg-config and" \
    "with CMake; removed, nothing stays (no package in rc)"
  ;;
*)
  fail "unknown check $what"
  ;;
esac
