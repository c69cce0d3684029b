#!/usr/bin/env python3
"""Replays a capture through pktio and judges the result with tshark.

For each worker count: every frame longer than 14 bytes reaches exactly one
worker with its bytes, length and time stamp; each worker sees its frames in
file order; frames that tshark finds no IP in reach worker 0; the conversation
table equals tshark's (the oracle JSON's outermost IPv4/IPv6 pairs); no
conversation reaches two workers.

Exit status: 0 pass, 1 fail, 77 skipped (tshark or the capture missing).
"""
import argparse, hashlib, json, os, re, shutil, struct, subprocess, sys, tempfile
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

def tshark_frames(path):
    """(ts_us, md5, caplen, has_ip) of every frame, as tshark reads it."""
    p = subprocess.run(['tshark', '-n', '-r', path, '-o', 'frame.generate_md5_hash:TRUE', '-T', 'fields',
                        '-e', 'frame.cap_len', '-e', 'frame.time_epoch', '-e', 'frame.md5_hash',
                        '-e', 'frame.protocols'], capture_output=True, text=True,
                       env=dict(os.environ, WIRESHARK_CONFIG_DIR=tempfile.mkdtemp()))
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

def fail(msg):
    print('FAIL: ' + msg)
    return False

def check(pktio, capture, oracle, workers):
    tmp = tempfile.mkdtemp(prefix='pio_replay_')
    try:
        split = os.path.join(tmp, 'split')
        os.mkdir(split)
        cmd = [pktio, 'replay', capture, '--workers', str(workers), '--json', '--conversations',
               '--split', split, '--workdir', os.path.join(tmp, 'run')]
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
        if p.returncode != 0:
            return fail('%s exited %d\n%s\n%s' % (' '.join(cmd), p.returncode, p.stdout[-2000:], p.stderr[-2000:]))
        doc = json.loads(p.stdout)
        if not os.path.islink(os.path.join(tmp, 'run', 'dumpfile')):
            return fail('no dumpfile link in the working directory')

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
        for c in doc['conversation_list']:
            ours[(c['a'], c['b'])] = c['frames']
            if len(c['workers']) != 1:
                ok = fail('conversation %s <-> %s on workers %s' % (c['a'], c['b'], c['workers']))
        theirs = {(a, b): n for a, b, n in oracle['outer_ipv4_pairs'] + oracle['outer_ipv6_pairs']}
        behind = unwalked_frames(oracle)
        if behind == 0:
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
        # Every frame accounted: read = delivered + skipped, as tshark counts them.
        tot = doc['totals']
        if tot['frames_read'] != oracle['frames_total']:
            ok = fail('frames_read %d, tshark %d' % (tot['frames_read'], oracle['frames_total']))
        if tot['frames_skipped'] != oracle['frames_caplen_le14']:
            ok = fail('frames_skipped %d, tshark has %d of 14 bytes or less' % (tot['frames_skipped'], oracle['frames_caplen_le14']))
        if tot['frames_read'] != tot['frames'] + tot['frames_skipped']:
            ok = fail('read %d != delivered %d + skipped %d' % (tot['frames_read'], tot['frames'], tot['frames_skipped']))
        if doc['totals']['conversations_on_several_workers'] != 0:
            ok = fail('summary reports conversations on several workers')
        return ok
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--pktio', required=True)
    ap.add_argument('--capture', required=True)
    ap.add_argument('--oracle', help='oracle JSON; made with --oracle-script when absent')
    ap.add_argument('--oracle-script')
    ap.add_argument('--generate', help='pio_gencap ARGS (space separated) to make the capture first')
    ap.add_argument('--gencap')
    ap.add_argument('--workers', default='1,3,8')
    a = ap.parse_args()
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
        oracle_path = a.oracle
        if not oracle_path or not os.path.exists(oracle_path):
            subprocess.run(['bash', a.oracle_script, '-o', tmp, capture], check=True, capture_output=True)
            oracle_path = os.path.join(tmp, os.path.basename(capture) + '.json')
        oracle = json.load(open(oracle_path))
        ok = True
        for w in [int(x) for x in a.workers.split(',')]:
            if check(a.pktio, capture, oracle, w):
                print('ok: %s with %d workers' % (os.path.basename(capture), w))
            else:
                ok = False
        return 0 if ok else 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

if __name__ == '__main__':
    sys.exit(main())
