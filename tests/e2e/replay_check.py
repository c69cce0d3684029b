#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Replays a capture through pktio, or through the interface-only host
(--host, --lib), and judges the result with tshark.

For each worker count: every frame longer than 14 bytes reaches exactly one
worker with its bytes, length and time stamp; each worker sees its frames in
file order; frames that tshark finds no IP in reach worker 0; the conversation
table equals tshark's (the oracle JSON's outermost IPv4/IPv6 pairs, or the
same figures taken here from tshark; behind VLAN tags, MPLS labels and PPPoE
sessions too); no conversation reaches two workers; pktio's frames read =
delivered + skipped, equal to tshark's frame count.
The interface-only host's conversations are tshark's pairs of each worker's
frames; it also reports overlapping queue calls and odd records (none
allowed) and one context clean-up per worker.

Exit status: 0 pass, 1 fail, 77 skipped (tshark or the capture missing).
"""
import argparse, hashlib, ipaddress, json, os, re, shutil, struct, subprocess, sys, tempfile
from collections import Counter

def read_pcap(path):
    """Frames of a classic pcap file written by libpcap: (ts_us, bytes)."""
    with open(path, 'rb') as f:
        data = f.read()
    magic = struct.unpack('<I', data[:4])[0]
    endian = '<' if magic in (0xa1b2c3d4, 0xa1b23c4d) else '>'
    nano = magic in (0xa1b23c4d, 0x4d3cb2a1)
    off, out = 24, []
    while off + 16 <= len(data):
        sec, frac, caplen, _ = struct.unpack(endian + 'IIII', data[off:off + 16])
        off += 16
        out.append((sec * 1000000 + (frac // 1000 if nano else frac), data[off:off + caplen]))
        off += caplen
    return out

def run_tshark(args):
    return subprocess.run(['tshark', '-n'] + args, capture_output=True, text=True,
                          env=dict(os.environ, WIRESHARK_CONFIG_DIR=tempfile.mkdtemp()))

def tshark_frames(path):
    """(ts_us, md5, caplen, has_ip) of every frame, as tshark reads it."""
    p = run_tshark(['-r', path, '-o', 'frame.generate_md5_hash:TRUE', '-T', 'fields', '-e', 'frame.cap_len',
                    '-e', 'frame.time_epoch', '-e', 'frame.md5_hash', '-e', 'frame.protocols'])
    frames = []
    for line in p.stdout.splitlines():
        cap, ts, md5, protos = (line.split('\t') + ['', '', '', ''])[:4]
        sec, _, frac = ts.partition('.')
        ts_us = int(sec) * 1000000 + int((frac + '000000000')[:6])
        toks = protos.split(':')
        frames.append((ts_us, md5, int(cap), 'ip' in toks or 'ipv6' in toks))
    return frames

# The outermost IP as the layer locator finds it: behind Ethernet, 802.1Q /
# 802.1ad tags, an MPLS label stack or a PPPoE session, as tshark's layer
# path names them.
WALKED = re.compile(r'^eth:ethertype(:(vlan|ieee8021ad):ethertype)*(:mpls)*(:pppoes:ppp)?:(ip|ipv6)$')

def unwalked_frames(oracle):
    """Frames whose outermost IP tshark finds behind layers the locator does not walk."""
    return sum(n for path, n in oracle['outer_ip_layer_path'].items()
               if path != '(no ip)' and not WALKED.match(path))

# The outermost IP header follows the Ethernet header and VLAN tags only:
# what a walker of EtherTypes and tags finds.
DIRECT = re.compile(r'^eth:ethertype(:(vlan|ieee8021ad):ethertype)*$')

def tshark_oracle(path):
    """The oracle figures that check() needs, all from tshark's dissection:
    the frame count, the outermost IPv4 and IPv6 address pairs (lower address
    first, by bytes) with their frames, and the frames whose outermost IP
    header lies behind other layers than Ethernet and VLAN tags, with the
    layer path up to it and the frames of 14 bytes or less."""
    p = run_tshark(['-r', path, '-T', 'fields', '-E', 'occurrence=f', '-e', 'frame.protocols',
                    '-e', 'ip.src', '-e', 'ip.dst', '-e', 'ipv6.src', '-e', 'ipv6.dst', '-e', 'frame.cap_len'])
    if p.returncode != 0:
        raise RuntimeError('tshark failed on %s: %s' % (path, p.stderr[-500:]))
    total, behind, short = 0, 0, 0
    pairs = {4: Counter(), 6: Counter()}
    paths = Counter()
    for line in p.stdout.splitlines():
        protos, s4, d4, s6, d6, cap = (line.split('\t') + [''] * 6)[:6]
        total += 1
        short += int(cap or 0) <= 14
        toks = protos.split(':') if protos else []
        ips = [i for i, t in enumerate(toks) if t in ('ip', 'ipv6')]
        if not ips:
            paths['(no ip)'] += 1
            continue
        paths[':'.join(toks[:ips[0] + 1])] += 1
        if not DIRECT.match(':'.join(toks[:ips[0]])):
            behind += 1
        src, dst, ver = (s4, d4, 4) if toks[ips[0]] == 'ip' else (s6, d6, 6)
        if src and dst:
            a, b = sorted((ipaddress.ip_address(src), ipaddress.ip_address(dst)), key=lambda x: x.packed)
            pairs[ver][(str(a), str(b))] += 1
    return {'frames_total': total, 'frames_caplen_le14': short, 'frames_outer_ip_behind_other_layers': behind,
            'outer_ip_layer_path': dict(paths),
            'outer_ipv4_pairs': [[a, b, n] for (a, b), n in pairs[4].items()],
            'outer_ipv6_pairs': [[a, b, n] for (a, b), n in pairs[6].items()]}

def fail(msg):
    print('FAIL: ' + msg)
    return False

def replay(a, capture, workers, tmp):
    """Runs one replay; the frames of worker N land in tmp/split/worker-N.pcap.
    Returns the runner's JSON document, or None after a failure."""
    split = os.path.join(tmp, 'split')
    os.mkdir(split)
    if a.host:
        cmd = [a.host, a.lib, capture, str(workers), split]
        run_dir = os.path.join(split, 'run')
    else:
        run_dir = os.path.join(tmp, 'run')
        cmd = [a.pktio, 'replay', capture, '--workers', str(workers), '--json', '--conversations',
               '--split', split, '--workdir', run_dir]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    # A sanitizer build reports on stderr, and a run that ends with _exit
    # keeps exit status 0 whatever it reported.
    for mark in ('ThreadSanitizer', 'AddressSanitizer', 'LeakSanitizer', 'runtime error:'):
        if mark in p.stderr:
            return fail('%s: sanitizer report\n%s' % (' '.join(cmd), p.stderr[-4000:])) or None
    if p.returncode != 0:
        return fail('%s exited %d\n%s\n%s' % (' '.join(cmd), p.returncode, p.stdout[-2000:], p.stderr[-2000:])) or None
    # The interface-only host leaves the back end's console lines on stdout
    # and reports on the last line.
    doc = json.loads(p.stdout.splitlines()[-1] if a.host else p.stdout)
    if not os.path.islink(os.path.join(run_dir, 'dumpfile')):
        return fail('no dumpfile link in the working directory') or None
    return doc

def conversations(a, doc, split, workers):
    """{(a, b): (frames, workers)}: pktio's own table, or for the interface-only
    host tshark's outermost pairs of each worker's frames."""
    if not a.host:
        return {(c['a'], c['b']): (c['frames'], c['workers']) for c in doc['conversation_list']}
    table = {}
    for w in range(workers):
        o = tshark_oracle(os.path.join(split, 'worker-%d.pcap' % w))
        for x, y, n in o['outer_ipv4_pairs'] + o['outer_ipv6_pairs']:
            frames, on = table.get((x, y), (0, []))
            table[(x, y)] = (frames + n, on + [w])
    return table

def check(a, capture, oracle, workers):
    tmp = tempfile.mkdtemp(prefix='pio_replay_')
    try:
        split = os.path.join(tmp, 'split')
        doc = replay(a, capture, workers, tmp)
        if doc is None:
            return False
        if a.host:
            if doc['queue_overlaps'] or doc['bad_records']:
                return fail('host saw %d overlapping queue calls, %d bad records' % (doc['queue_overlaps'], doc['bad_records']))
            if [w['clean_calls'] for w in doc['workers']] != [1] * workers:
                return fail('context clean-up calls per worker: %s' % [w['clean_calls'] for w in doc['workers']])

        orig = tshark_frames(capture)
        if len(orig) != oracle['frames_total']:
            return fail('tshark read %d frames, oracle says %d' % (len(orig), oracle['frames_total']))
        expected = [(ts, md5, cap) for ts, md5, cap, _ in orig if cap > 14]
        no_ip = Counter((ts, md5) for ts, md5, cap, ip in orig if cap > 14 and not ip)
        got_all = Counter()
        pos = {}
        for i, (ts, md5, cap) in enumerate(expected):
            pos.setdefault((ts, md5, cap), []).append(i)
        ok = True
        for w in range(workers):
            frames = read_pcap(os.path.join(split, 'worker-%d.pcap' % w))
            last = -1
            for ts, data in frames:
                key = (ts, hashlib.md5(data).hexdigest(), len(data))
                got_all[key] += 1
                # file order per worker: each frame after the worker's previous one
                later = [i for i in pos.get(key, []) if i > last]
                if not later:
                    ok = fail('worker %d: frame ts=%d len=%d out of file order or unknown' % (w, ts, len(data)))
                    break
                last = later[0]
                if w != 0 and no_ip[(ts, key[1])]:
                    ok = fail('worker %d got a frame without IP (ts=%d)' % (w, ts))
            if doc['workers'][w]['frames'] != len(frames):
                ok = fail('worker %d: summary says %d frames, its file has %d' % (w, doc['workers'][w]['frames'], len(frames)))
        if got_all != Counter(expected):
            missing = Counter(expected) - got_all
            extra = got_all - Counter(expected)
            ok = fail('frames differ: %d missing, %d extra or duplicated' % (sum(missing.values()), sum(extra.values())))

        # Conversations against tshark's outermost IP pairs.
        ours = {}
        for (x, y), (n, on) in conversations(a, doc, split, workers).items():
            ours[(x, y)] = n
            if len(on) != 1:
                ok = fail('conversation %s <-> %s on workers %s' % (x, y, on))
        theirs = {(a, b): n for a, b, n in oracle['outer_ipv4_pairs'] + oracle['outer_ipv6_pairs']}
        behind = unwalked_frames(oracle)
        # tshark's pairs of the split frames must add up to its pairs of the
        # whole file, whatever layers lie in front of the IP header.
        if behind == 0 or a.host:
            if ours != theirs:
                ok = fail('conversations differ from tshark:\n ours   %s\n tshark %s' % (sorted(ours.items()), sorted(theirs.items())))
        else:
            # IP behind layers the locator does not walk (VNTag, LLC/SNAP and
            # the like): those frames are non-IP here, so each pair may count less.
            for k, n in ours.items():
                if n > theirs.get(k, 0):
                    ok = fail('pair %s: %d frames, tshark %d' % (k, n, theirs.get(k, 0)))
            if sum(ours.values()) != sum(theirs.values()) - behind:
                ok = fail('conversation frames %d, tshark %d minus %d behind other layers' % (sum(ours.values()), sum(theirs.values()), behind))
        if not a.host:
            # Every frame accounted: read = delivered + skipped, as tshark counts them.
            tot = doc['totals']
            if tot['frames_read'] != oracle['frames_total']:
                ok = fail('frames_read %d, tshark %d' % (tot['frames_read'], oracle['frames_total']))
            if tot['frames_skipped'] != oracle['frames_caplen_le14']:
                ok = fail('frames_skipped %d, tshark has %d of 14 bytes or less' % (tot['frames_skipped'], oracle['frames_caplen_le14']))
            if tot['frames_read'] != tot['frames'] + tot['frames_skipped']:
                ok = fail('read %d != delivered %d + skipped %d' % (tot['frames_read'], tot['frames'], tot['frames_skipped']))
        if not a.host and doc['totals']['conversations_on_several_workers'] != 0:
            ok = fail('summary reports conversations on several workers')
        return ok
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--pktio', help='replay with pktio')
    ap.add_argument('--host', help='replay with the interface-only host instead')
    ap.add_argument('--lib', help='the back end that --host loads')
    ap.add_argument('--capture', required=True)
    ap.add_argument('--oracle', help='oracle JSON; figured here with tshark when not given')
    ap.add_argument('--generate', help='pio_gencap ARGS (space separated) to make the capture first')
    ap.add_argument('--gencap')
    ap.add_argument('--workers', default='1,3,8')
    a = ap.parse_args()
    if bool(a.host) == bool(a.pktio) or bool(a.host) != bool(a.lib):
        ap.error('give --pktio, or --host with --lib')
    if a.host and os.geteuid() != 0:
        print('SKIP: the back end opens a packet socket per worker: needs root')
        return 77
    if shutil.which('tshark') is None:
        print('SKIP: tshark not installed')
        return 77
    tmp = tempfile.mkdtemp(prefix='pio_oracle_')
    try:
        capture = a.capture
        if a.generate:
            capture = os.path.join(tmp, os.path.basename(a.capture))
            subprocess.run([a.gencap, capture] + a.generate.split(), check=True)
        if not os.path.exists(capture):
            print('SKIP: %s not there' % capture)
            return 77
        if a.oracle:
            oracle = json.load(open(a.oracle))
        else:
            oracle = tshark_oracle(capture)
        ok = True
        for w in [int(x) for x in a.workers.split(',')]:
            if check(a, capture, oracle, w):
                print('ok: %s with %d workers' % (os.path.basename(capture), w))
            else:
                ok = False
        return 0 if ok else 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

if __name__ == '__main__':
    sys.exit(main())
