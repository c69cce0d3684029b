#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""pktio run as a user runs it: pipes, a terminal for standard error, signals,
exit statuses, every frame accounted, nothing left behind, and every
command's --json document validated against the documented schema.

Live commands (capture, bridge, send) run in a network namespace of the
test's own with a veth pair in it, deleted at the end.

Exit status: 0 pass, 1 fail, 77 skipped (not root, or a tool missing).
"""
import argparse, json, os, pty, resource, select, shlex, shutil, signal, struct, subprocess, sys, tempfile, time

from e2e_checks import check, fail, missing, verdict

A = None  # the parsed arguments
SCHEMA = None


def run(args, stdin=None, timeout=120, env=None, netns=None):
    cmd = (['ip', 'netns', 'exec', netns] if netns else []) + args
    return subprocess.run(cmd, input=stdin, capture_output=True, timeout=timeout, env=env)


def pktio(*args, **kw):
    return run([A.pktio] + list(args), **kw)


def validate(what, doc):
    try:
        SCHEMA.validate(doc)
    except Exception as e:  # jsonschema.ValidationError, with the path in its text
        fail(what, 'does not match the schema: %s' % str(e).splitlines()[0])
        return False
    return check(doc.get('schema') == 1 and doc.get('pktio_version') == A.version, what,
                 'schema/version keys: %s %s' % (doc.get('schema'), doc.get('pktio_version')))


def json_of(what, p):
    try:
        doc = json.loads(p.stdout)
    except ValueError as e:
        fail(what, 'stdout is not one JSON document (%s): %r' % (e, p.stdout[:300]))
        return None
    validate(what, doc)
    return doc


def write_pcap(path, frames, usec_step=100000):
    """A classic pcap file: frames are bytes (captured = wire length)."""
    with open(path, 'wb') as f:
        f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        for i, data in enumerate(frames):
            t = i * usec_step
            f.write(struct.pack('<IIII', 1700000000 + t // 1000000, t % 1000000, len(data), len(data)))
            f.write(data)


def read_pcap(path):
    """The frames of a classic pcap file, in file order (bytes each)."""
    with open(path, 'rb') as f:
        data = f.read()
    magic = struct.unpack('<I', data[:4])[0]
    e = '<' if magic in (0xa1b2c3d4, 0xa1b23c4d) else '>'
    frames, at = [], 24
    while at + 16 <= len(data):
        caplen = struct.unpack(e + 'IIII', data[at:at + 16])[2]
        frames.append(data[at + 16:at + 16 + caplen])
        at += 16 + caplen
    return frames


def conversation_of(frame):
    """The IP address pair of an untagged IPv4 or IPv6 frame, both directions
    alike; None for anything else."""
    kind = frame[12:14]
    if kind == b'\x08\x00' and len(frame) >= 34:
        a, b = frame[26:30], frame[30:34]
    elif kind == b'\x86\xdd' and len(frame) >= 54:
        a, b = frame[22:38], frame[38:54]
    else:
        return None
    return min(a, b) + max(a, b)


def by_conversation(frames):
    convs = {}
    for f in frames:
        k = conversation_of(f)
        if k is not None:
            convs.setdefault(k, []).append(f)
    return convs


def udp_frame(i, size=100):
    eth = b'\x02\x00\x00\x00\x00\x01\x02\x00\x00\x00\x00\x02\x08\x00'
    ip = struct.pack('>BBHHHBBH4B4B', 0x45, 0, size - 14, 0, 0, 64, 17, 0, 10, 0, 0, 1 + i % 4, 10, 0, 1, 1)
    udp = struct.pack('>HHHH', 1000 + i, 2000, size - 34, 0)
    return (eth + ip + udp + bytes(size))[:size]


# ---- conventions ------------------------------------------------------------------------------

def test_conventions(tmp, cap):
    rows = [
        # args, status, where the one line is, what it says
        (['bogus'], 2, 'stderr', "unknown command 'bogus'"),
        (['replay', '--bogus', cap], 2, 'stderr', 'unknown option --bogus for replay (see pktio replay --help)'),
        # The first that was not expected, in the order given.
        (['replay', cap, '--bogus', '-c', '2', '-z'], 2, 'stderr', 'unknown option --bogus for replay'),
        (['send', 'lo', cap, '-c', '2'], 2, 'stderr', 'unknown option -c for send (see pktio send --help)'),
        (['replay'], 2, 'stderr', 'replay needs a capture file'),
        (['capture'], 2, 'stderr', 'capture needs a device'),
        (['send', 'lo'], 2, 'stderr', 'send needs a device and a capture file'),
        # A value out of range is named in the option's own words.
        (['replay', cap, '--workers', '0'], 2, 'stderr', "invalid worker count '0' (a whole number, 1 to 128)"),
        (['replay', cap, '--workers', 'abc'], 2, 'stderr', "invalid worker count 'abc'"),
        (['send', 'lo', cap, '--pps', '0'], 2, 'stderr', "--pps: invalid packet rate '0' (a number greater than 0)"),
        (['send', 'lo', cap, '--mbps', '0'], 2, 'stderr', "--mbps: invalid bit rate '0'"),
        (['send', 'lo', cap, '--multiplier', '-1'], 2, 'stderr', "--multiplier: invalid multiplier '-1'"),
        (['send', 'lo', cap, '--loop', '-1'], 2, 'stderr', "--loop: invalid loop count '-1' (a whole number, 0 or more)"),
        (['capture', 'lo', '--duration', '0'], 2, 'stderr', "--duration: invalid duration '0'"),
        (['capture', 'lo', '-c', '0'], 2, 'stderr', "--count: invalid frame count '0' (a whole number greater than 0)"),
        (['replay', cap, '-c', '1.5'], 2, 'stderr', "--count: invalid frame count '1.5'"),
        (['replay', cap, '--filter', 'udp', 'tcp'], 2, 'stderr', 'give the filter once'),
        (['replay', cap, 'bogus(('], 2, 'stderr', "filter 'bogus((' does not compile"),
        (['replay', '/nonexistent/x.pcap'], 1, 'stderr', 'cannot read capture file /nonexistent/x.pcap: No such file'),
        (['--backend', '/nonexistent/x.so', 'info'], 1, 'stderr', '--backend /nonexistent/x.so: cannot open'),
        (['send', '-i', 'nodev0x', cap], 1, 'stderr', 'nodev0x: no such network device'),
    ]
    for args, status, where, says in rows:
        what = 'pktio ' + ' '.join(args)
        p = pktio(*args)
        err = p.stderr.decode()
        check(p.returncode == status, what, 'status %d, want %d; %s' % (p.returncode, status, err))
        check(says in err, what, 'stderr %r lacks %r' % (err, says))
        check(err.count('\n') == 1, what, 'not one line: %r' % err)
        check(p.stdout == b'', what, 'stdout not empty: %r' % p.stdout)
        if status == 2:
            check(err.rstrip().endswith(('(see pktio --help)', '(see pktio %s --help)' % args[0])), what,
                  'no pointer to --help: %r' % err)
        # The same with --json: the failure document on stdout, same status.
        pj = pktio(*(args + ['--json']))
        doc = json_of(what + ' --json', pj)
        if doc is not None:
            check(doc.get('status') == status and says in doc.get('error', ''), what + ' --json',
                  'failure document %s' % doc)
            check(pj.returncode == status, what + ' --json', 'status %d' % pj.returncode)

    # pktio info names each setting and shows what pktio sets beside the
    # back end's default.
    p = pktio('info')
    out = p.stdout.decode()
    for says in ('capture mode  1 (live)', 'topology      8209 (parallel)', 'bridge 4114 (in-line)',
                 'workers       1                            one per usable CPU, at most 4'):
        check(p.returncode == 0 and says in out, 'pktio info', '%r lacks %r' % (out, says))

    for flag in ('--version', '-V'):
        p = pktio(flag)
        out = p.stdout.decode()
        check(p.returncode == 0 and out.startswith('pktio %s\n' % A.version) and 'interface version 20170120' in out
              and 'libpcap version ' in out, 'pktio ' + flag, repr(out))
    p = pktio('--help')
    out = p.stdout.decode()
    check(p.returncode == 0 and 'Exit status' in out and '130 SIGINT' in out, 'pktio --help', out[-400:])
    p = run([A.gencap, '--help'])
    check(p.returncode == 0 and b'usage' in p.stdout, 'pio_gencap --help', '%d %r' % (p.returncode, p.stdout))


# ---- replay: report, accounting, filter forms, workdir -----------------------------------------

def test_replay(tmp, cap):
    env = dict(os.environ, TMPDIR=os.path.join(tmp, 'tmpdir'))
    os.mkdir(env['TMPDIR'])
    # 3 frames of 14 bytes or less among 8: read 8, delivered 5, skipped 3.
    small = os.path.join(tmp, 'small.pcap')
    frames = [udp_frame(0), udp_frame(1)[:14], udp_frame(2), udp_frame(3)[:1], udp_frame(4),
              udp_frame(5)[:15], udp_frame(6)[:10], udp_frame(7, 300)]
    write_pcap(small, frames)

    p = pktio('replay', small, '--workers', '2', env=env)
    out, err = p.stdout.decode(), p.stderr.decode()
    check(p.returncode == 0, 'replay table', '%d %s' % (p.returncode, err))
    check('frames: 8 read, 5 delivered, 3 skipped (14 bytes or less)' in out, 'replay table', out)
    check('5 frames (too few for a rate or a balance)' in out, 'replay table', out)
    check('\033' not in out + err, 'replay table', 'escape codes off a terminal: %r' % err)
    check('[Notice]' not in err + out and '[Info]' not in err, 'replay table',
          "the back end's notices only with -v: %r" % err)
    p = pktio('replay', small, '--workers', '2', '-v', env=env)
    err = p.stderr.decode()
    check('[Notice]process dumpfile over!' in err and err.count('[Info]free_thread_context') == 2 and
          '[Notice]' not in p.stdout.decode(), 'replay -v', "the back end's lines belong on stderr: %r" % err)
    check(os.listdir(env['TMPDIR']) == [], 'replay workdir', 'left behind: %s' % os.listdir(env['TMPDIR']))

    # One conversation over 8 workers: one row and a line for the 7 idle;
    # --all-workers lists them all. A filter that refuses everything: no
    # figures of nothing.
    one = os.path.join(tmp, 'one.pcap')
    write_pcap(one, [udp_frame(0), udp_frame(0)])
    for args, says, lacks in ((['--workers', '8'], '(7 of 8 workers received nothing', None),
                              (['--workers', '8', '--all-workers'], None, 'received nothing'),
                              (['--workers', '2', 'tcp port 1'], ', no frames', 'load imbalance')):
        p = pktio('replay', one, *args, env=env)
        out = p.stdout.decode()
        rows = [l for l in out.splitlines() if l.split() and l.split()[0].isdigit()]
        what = 'replay table ' + ' '.join(args)
        check(p.returncode == 0 and (says is None or says in out) and (lacks is None or lacks not in out), what, out)
        if '--all-workers' in args:
            check(len(rows) == 8, what, out)
        elif args[1] == '8':
            check(len(rows) == 1, what, out)
        else:
            check('no frames' in out, what, out)

    p = pktio('replay', small, '--workers', '2', '--json', env=env)
    doc = json_of('replay --json', p)
    if doc:
        t = doc['totals']
        check((t['frames_read'], t['frames'], t['frames_skipped']) == (8, 5, 3), 'replay --json', t)
        check(doc['workdir'] is None and doc['stopped_by'] == 'end', 'replay --json', doc)
        check(all('app_drops' in w for w in doc['workers']), 'replay --json', 'per-worker drops')

    # Options anywhere, as tcpdump takes them: before the file, after it,
    # after the expression. -c stops after that many frames, every frame
    # read still accounted for.
    for args, frames, stopped_by, filt in (
            (['-c', '3', small], 3, 'count', ''),
            ([small, '-c', '3'], 3, 'count', ''),
            ([small, 'udp', '-c', '2'], 2, 'count', 'udp'),
            (['--count', '5', small], 5, 'count', ''),
            ([small, '-c', '100'], 5, 'end', '')):
        what = 'replay ' + ' '.join(args)
        p = pktio('replay', '--workers', '2', '--json', *args, env=env)
        doc = json_of(what, p)
        if doc:
            t = doc['totals']
            check(p.returncode == 0 and doc['stopped_by'] == stopped_by and t['frames'] == frames and
                  doc['options']['filter'] == filt, what, '%d %s %s' % (p.returncode, doc['stopped_by'], t))
            check(t['frames_read'] == t['frames'] + t.get('frames_not_delivered', 0) + t['frames_skipped'] +
                  t.get('frames_filtered', 0), what + ': frames read', t)
    p = pktio('replay', small, '-c', '3', '--workers', '2', env=env)
    check(p.returncode == 0 and p.stdout.decode().startswith('replaying %s with 2 workers\nstopped after 3 frames' % small),
          'replay -c table', p.stdout[:200])

    # The filter as trailing words, as --filter and from -F give the same
    # frames as tcpdump's own reading with that filter.
    filt = os.path.join(tmp, 'filter')
    with open(filt, 'w') as f:
        f.write('# frames from 10.0.0.2\nsrc host 10.0.0.2\n')
    want = len(subprocess.run(['tcpdump', '-n', '-r', cap, 'src host 10.0.0.2'], capture_output=True).stdout.splitlines())
    for args in (['-r', cap, 'src', 'host', '10.0.0.2'], [cap, '--filter', 'src host 10.0.0.2'], [cap, '-F', filt]):
        p = pktio('replay', '--json', '--workers', '3', *args, env=env)
        doc = json_of('replay ' + ' '.join(args), p)
        if doc:
            t = doc['totals']
            check(t['frames'] == want and doc['options']['filter'].split() == ['src', 'host', '10.0.0.2'],
                  'replay ' + ' '.join(args), 'frames %d, tcpdump %d; options %s' % (t['frames'], want, doc['options']))
            check(t['frames_read'] == t['frames'] + t['frames_skipped'] + t['frames_filtered'],
                  'replay ' + ' '.join(args), t)

    # A file cut in the middle of its last record: the frames before it are
    # delivered and reported, the failure says where, nothing is left behind.
    cut = os.path.join(tmp, 'cut.pcap')
    with open(small, 'rb') as f:
        data = f.read()
    with open(cut, 'wb') as f:
        f.write(data[:-50])
    p = pktio('replay', cut, '--workers', '2', '--json', env=env)
    doc = json_of('replay of a cut file', p)
    check(p.returncode == 1, 'replay of a cut file', 'status %d' % p.returncode)
    if doc:
        check(doc.get('status') == 1 and 'bad record' in doc.get('error', '') and doc['totals']['frames'] == 4,
              'replay of a cut file', doc)
    check(os.listdir(env['TMPDIR']) == [], 'replay workdir after a failure', os.listdir(env['TMPDIR']))

    # Standard input is read once, by the back end, and counted on the copy
    # pktio tees off it: the same account as for the file; -w names each
    # worker file and whether it is complete.
    with open(small, 'rb') as f:
        data = f.read()
    p = pktio('replay', '-', '--workers', '2', '--split', os.path.join(tmp, 'wstdin'), '--json', stdin=data, env=env)
    doc = json_of('replay - -w', p)
    if doc:
        t = doc['totals']
        check(p.returncode == 0 and (t['frames_read'], t['frames'], t['frames_skipped']) == (8, 5, 3) and
              sum(f['frames'] for f in doc['split']['files']) == 5 and doc['split']['incomplete'] == [],
              'replay - -w', doc)
    for args, says in ((['-'], 'frames: 8 read, 5 delivered, 3 skipped (14 bytes or less)'),
                       (['-', 'udp', 'src', 'port', '1002'],
                        'frames: 8 read, 1 delivered, 0 skipped (14 bytes or less), 7 refused by the filter')):
        p = pktio('replay', '--workers', '2', *args, stdin=data, env=env)
        check(p.returncode == 0 and says in p.stdout.decode(), 'replay ' + ' '.join(args) + ' table', p.stdout)

    # -w NAME.pcap: one file with every frame once, each conversation (on one
    # worker) in the order of the file, whatever the workers' turns.
    one = os.path.join(tmp, 'all-workers.pcap')
    p = pktio('replay', cap, '--workers', '4', '-w', one, '--json', env=env)
    doc = json_of('replay -w one.pcap', p)
    if check(p.returncode == 0 and doc is not None, 'replay -w one.pcap', p.stderr):
        check(doc['split']['file'] == one and doc['split']['dir'] is None and
              [(f['worker'], f['frames'], f['complete']) for f in doc['split']['files']] == [(None, 2000, True)],
              'replay -w one.pcap', doc['split'])
        got, want = read_pcap(one), read_pcap(cap)
        check(sorted(got) == sorted(want), 'replay -w one.pcap', 'not every frame once: %d of %d' % (len(got), len(want)))
        gc, wc = by_conversation(got), by_conversation(want)
        check(len(wc) >= 10 and gc == wc, 'replay -w one.pcap',
              'a conversation out of order: %d of %d conversations as in the file' %
              (sum(gc.get(k) == v for k, v in wc.items()), len(wc)))

    # -c N is the input's first N frames (that the filter keeps), in the
    # input's order, with several workers and from a stream alike: -w holds
    # what tcpdump -c N selects, byte for byte, and nothing after them is read.
    with open(cap, 'rb') as f:
        cap_bytes = f.read()
    for stream in (False, True):
        for n, filt in ((25, []), (5, ['src', 'host', '10.0.0.2'])):
            what = 'replay %s -c %d %s-w, 4 workers' % ('-' if stream else 'FILE', n, ' '.join(filt) + ' ' if filt else '')
            ref, out = os.path.join(tmp, 'ref.pcap'), os.path.join(tmp, 'first.pcap')
            for f in (ref, out):
                if os.path.exists(f):
                    os.unlink(f)
            subprocess.run(['tcpdump', '-r', cap, '-c', str(n), '-w', ref] + filt, capture_output=True, check=True)
            p = pktio('replay', '-' if stream else cap, '-c', str(n), '--workers', '4', '-w', out, '--json', *filt,
                      stdin=cap_bytes if stream else None, env=env)
            doc = json_of(what, p)
            if not check(p.returncode == 0 and doc is not None, what, p.stderr):
                continue
            t = doc['totals']
            check(doc['stopped_by'] == 'count' and t['frames'] == n and t.get('frames_not_delivered', 0) == 0,
                  what, t)
            check(read_pcap(out) == read_pcap(ref), what, 'not the first %d frames in order' % n)
            check(t['frames_read'] == n + t.get('frames_filtered', 0) + t['frames_skipped'] and
                  t['frames_read'] < len(read_pcap(cap)), what + ': frames read', t)

    # tcpdump's reflexes: -r FILE without the command, -n, -nn, -e and -U
    # taken, -s N cuts what -w writes to N bytes, -D lists the devices as
    # tcpdump -D does.
    pa = pktio('-r', cap, 'udp', '-nn', '-e', '-U', '-n', '--json', env=env)
    pb = pktio('replay', cap, 'udp', '--json', env=env)
    da, db = json_of('pktio -r FILE udp -nn -e -U', pa), json_of('pktio replay FILE udp', pb)
    if da and db:
        check(pa.returncode == 0 and da['command'] == 'replay' and da['totals']['frames'] == db['totals']['frames'] > 0,
              'pktio -r FILE udp -nn -e -U', '%d %s' % (pa.returncode, da['totals']))
    snap = os.path.join(tmp, 'snap.pcap')
    p = pktio('replay', cap, '-s', '60', '-w', snap, env=env)
    if check(p.returncode == 0, 'replay -s 60 -w', p.stderr):
        got, want = read_pcap(snap), read_pcap(cap)
        with open(snap, 'rb') as f:
            snaplen = struct.unpack('<I', f.read(20)[16:20])[0]
        check(snaplen == 60 and sorted(got) == sorted(w[:60] for w in want) and max(len(w) for w in want) > 60,
              'replay -s 60 -w', 'snaplen %d, %d frames' % (snaplen, len(got)))
    # tcpdump's lines, numbers and all; pktio adds what it cannot read.
    p, t = pktio('-D'), subprocess.run(['tcpdump', '-D'], capture_output=True)
    pl, tl = p.stdout.decode().splitlines(), t.stdout.decode().splitlines()
    check(p.returncode == 0 and len(pl) == len(tl) and
          all(a == b or a.startswith(b + ' (pktio: ') for a, b in zip(pl, tl)), 'pktio -D', '%r != %r' % (pl, tl))

    # --workdir is the user's: kept, and named in the summary.
    wd = os.path.join(tmp, 'mine')
    p = pktio('replay', small, '--workdir', wd, '--json', env=env)
    doc = json_of('replay --workdir', p)
    check(doc is not None and doc['workdir'] == wd and os.path.islink(os.path.join(wd, 'dumpfile')),
          'replay --workdir', doc)


def big_capture(tmp):
    big = os.path.join(tmp, 'big.pcap')
    subprocess.run([A.gencap, big, '400000', '--pairs', '64', '--size', '64', '--seed', '7'], check=True,
                   capture_output=True)
    return big


def test_shards(tmp, cap):
    """--shard P/M: M replays of one file, 4 workers each, deliver together
    what one replay of 4 workers does, each worker's frames the same and in
    the same order; no conversation in two shards; each report accounts for
    the frames left to the others. A malformed shard is a usage error."""
    env = dict(os.environ, TMPDIR=os.path.join(tmp, 'tmpdir'))
    whole = os.path.join(tmp, 'shard-whole')
    p = pktio('replay', cap, '--workers', '4', '--split', whole, '--json', env=env)
    if not check(p.returncode == 0, 'replay --split (whole)', p.stderr):
        return
    want = {w: read_pcap(os.path.join(whole, 'worker-%d.pcap' % w)) for w in range(4)}
    got = {w: [] for w in range(4)}
    shard_of = {}
    M = 3
    for i in range(M):
        d = os.path.join(tmp, 'shard-%d' % i)
        what = 'replay --shard %d/%d' % (i, M)
        p = pktio('replay', cap, '--workers', '4', '--shard', '%d/%d' % (i, M), '--split', d, '--json',
                  '--conversations', env=env)
        doc = json_of(what, p)
        if not check(p.returncode == 0 and doc is not None, what, p.stderr):
            return
        t = doc['totals']
        check(doc['shard']['index'] == i and doc['shard']['count'] == M and
              t['frames_read'] == t['frames'] + t['frames_skipped'] + t['frames_other_shards'] and t['frames'] > 0,
              what, t)
        for c in doc['conversation_list']:
            key = json.dumps({k: v for k, v in c.items() if k in ('a', 'b', 'addresses', 'pair')}, sort_keys=True)
            check(shard_of.setdefault(key, i) == i, what, 'conversation %s in shards %d and %d' % (key, shard_of[key], i))
        for w in range(4):
            f = os.path.join(d, 'worker-%d.pcap' % w)
            if os.path.exists(f):
                got[w].append(read_pcap(f))
    for w in range(4):
        # Each shard's frames of a worker are a subsequence of the whole's;
        # together they are all of them.
        merged = sorted(x for part in got[w] for x in part)
        check(merged == sorted(want[w]), 'shards worker %d' % w, '%d frames of %d' % (len(merged), len(want[w])))
        for part in got[w]:
            it = iter(want[w])
            check(all(any(x == y for y in it) for x in part), 'shards worker %d' % w, 'out of the order of one replay')
    p = pktio('replay', cap, '--shard', '3/3')
    check(p.returncode == 2 and "'3/3' is not P/M" in p.stderr.decode(), 'replay --shard 3/3', p.stderr)
    p = pktio('replay', cap, '--shard', '1/2', '-c', '5')
    check(p.returncode == 2 and '--shard and -c' in p.stderr.decode(), 'replay --shard -c', p.stderr)


def test_signals_and_pipes(tmp, big):
    env = dict(os.environ, TMPDIR=os.path.join(tmp, 'sigtmp'))
    os.mkdir(env['TMPDIR'])
    # A slow replay (200 us per frame) that a signal stops part-way.
    # The same for a stream (standard input), which pktio counts as it goes.
    for sig, status, name, stream in ((signal.SIGINT, 130, 'SIGINT', False), (signal.SIGTERM, 143, 'SIGTERM', False),
                                      (signal.SIGINT, 130, 'SIGINT', True)):
        what = 'replay %sstopped by %s' % ('of a stream ' if stream else '', name)
        feed = subprocess.Popen(['cat', big], stdout=subprocess.PIPE) if stream else None
        p = subprocess.Popen([A.pktio, 'replay', '-' if stream else big, '--workers', '2', '--work-us', '200',
                              '--json'], stdin=feed.stdout if stream else None,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        if feed:
            feed.stdout.close()
        time.sleep(1.5)
        p.send_signal(sig)
        out, err = p.communicate(timeout=30)
        if feed:
            feed.kill()
            feed.wait()
        check(p.returncode == status, what, 'status %d; %s' % (p.returncode, err.decode()[-300:]))
        doc = json_of(what, subprocess.CompletedProcess([], 0, out, err))
        if doc:
            t = doc['totals']
            check(doc['stopped_by'] == name and 0 < t['frames'] < 400000 and t['frames_read'] >= t['frames'],
                  what, t)
            # Every frame read is accounted: delivered, or waiting for its
            # slow worker at the stop, at most depth + 2 + batch per worker.
            waiting = t.get('frames_not_delivered', -1)
            check(0 < waiting <= 2 * (10000 + 2 + 256) and
                  t['frames_read'] == t['frames'] + waiting + t['frames_skipped'], what + ': frames read', t)
        check(os.listdir(env['TMPDIR']) == [], what, 'left behind: %s' % os.listdir(env['TMPDIR']))

    # The reader of stdout goes away at once: the run ends quietly, long
    # before the replay (400000 frames at 200 us) could have.
    p = subprocess.Popen([A.pktio, 'replay', big, '--workers', '2', '--work-us', '200'],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    p.stdout.close()
    try:
        _, err = p.communicate(timeout=30)
        check(p.returncode == 141, 'replay | (closed)', 'status %d' % p.returncode)
        check(b'pktio:' not in err and b'Broken pipe' not in err, 'replay | (closed)', err[-300:])
    except subprocess.TimeoutExpired:
        p.kill()
        fail('replay | (closed)', 'still running 30 s after its reader went away')
    check(os.listdir(env['TMPDIR']) == [], 'replay | (closed)', os.listdir(env['TMPDIR']))

    # -w - | a reader that goes away: the capture stops, quietly, with 141.
    p = subprocess.Popen([A.pktio, 'replay', big, '--workers', '2', '--work-us', '200', '-w', '-'],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    head = p.stdout.read(4096)
    p.stdout.close()
    try:
        _, err = p.communicate(timeout=30)
        check(len(head) == 4096 and struct.unpack('<I', head[:4])[0] == 0xa1b2c3d4, 'replay -w - | (closed)', head[:24])
        check(p.returncode == 141 and b'pktio:' not in err, 'replay -w - | (closed)', '%d %r' % (p.returncode, err[-300:]))
    except subprocess.TimeoutExpired:
        p.kill()
        fail('replay -w - | (closed)', 'still running 30 s after its reader went away')

    # -c N from a stream whose writer stalls before the N-th frame: a signal
    # still stops the run at once, with its status.
    with open(big, 'rb') as f:
        head = f.read(4096)
    for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
        what = 'replay - -c 1000000 from a stalled writer, %s' % signal.Signals(sig).name
        p = subprocess.Popen([A.pktio, 'replay', '-', '-c', '1000000', '--workers', '2'], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        p.stdin.write(head)
        p.stdin.flush()
        time.sleep(1)
        p.send_signal(sig)
        try:
            # The writer stays: standard input is closed only afterwards.
            p.wait(timeout=10)
            check(p.returncode == status, what, 'status %d' % p.returncode)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            fail(what, 'still running 10 s after the signal')
        finally:
            p.stdin.close()
            p.stdout.close()
            p.stderr.close()

    # The same when the replay is quick and may end before pktio sees its
    # reader go (a file of a few hundred KB): 141, quietly, whichever
    # comes first.
    small_cap = os.path.join(tmp, 'quick.pcap')
    subprocess.run([A.gencap, small_cap, '2000', '--pairs', '40', '--size', 'mixed', '--seed', '9'], check=True,
                   capture_output=True)
    for workers in ('1', '4', '4', '4'):
        what = 'replay quick.pcap --workers %s -w - | (reads 100 bytes)' % workers
        p = subprocess.Popen([A.pktio, 'replay', small_cap, '--workers', workers, '-w', '-'],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        p.stdout.read(100)
        p.stdout.close()
        _, err = p.communicate(timeout=30)
        check(p.returncode == 141 and b'pktio:' not in err and b'Broken pipe' not in err and b'total' not in err,
              what, '%d %r' % (p.returncode, err[-300:]))

    # | head -1: the heading line comes as the replay starts; the reader
    # takes it and goes, and the replay stops then, not at its end.
    p = subprocess.Popen([A.pktio, 'replay', big, '--workers', '2', '--work-us', '200'],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    t0 = time.monotonic()
    first = p.stdout.readline()
    p.stdout.close()
    try:
        _, err = p.communicate(timeout=30)
        check(first.startswith(b'replaying %s with 2 workers' % big.encode()) and time.monotonic() - t0 < 30,
              'replay | head -1', first)
        check(p.returncode == 141 and b'pktio:' not in err, 'replay | head -1', '%d %r' % (p.returncode, err[-300:]))
    except subprocess.TimeoutExpired:
        p.kill()
        fail('replay | head -1', 'still running 30 s after its reader took the first line')
    check(os.listdir(env['TMPDIR']) == [], 'replay | head -1', os.listdir(env['TMPDIR']))


def test_terminal(tmp, big):
    """stderr on a terminal: pktio's own progress line, redrawn in place; the
    back end's progress lines do not break it up; stdout stays clean."""
    env = dict(os.environ, TMPDIR=tmp)
    master, slave = pty.openpty()
    # The line is redrawn every 0.25 s: 5 us a frame on 2 workers keeps the
    # 400,000 frames on screen for at least a second however fast the
    # machine (at 2 us a quiet machine ended the replay in 0.46 s, after one
    # redraw).
    p = subprocess.Popen([A.pktio, 'replay', big, '--workers', '2', '--work-us', '5'],
                         stdout=subprocess.PIPE, stderr=slave, env=env)
    os.close(slave)
    seen = b''
    while True:
        r, _, _ = select.select([master], [], [], 60)
        if not r:
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    out = p.stdout.read()
    p.wait(timeout=60)
    os.close(master)
    redraws = seen.count(b'\rreplay: ')
    check(p.returncode == 0, 'replay on a terminal', 'status %d' % p.returncode)
    check(redraws >= 2 and b'% ' in seen and b'frames/s' in seen and b' s left' in seen, 'replay on a terminal',
          'progress line redrawn %d times: %r' % (redraws, seen[-400:]))
    check(b'dumpfile-progress' not in seen, 'replay on a terminal', "the back end's progress lines show")
    check(b'\033' not in out and b'\r' not in out and out.startswith(b'replaying '), 'replay on a terminal',
          'stdout: %r' % out[:200])


# ---- live commands in a namespace of the test's own ---------------------------------------------

class Netns:
    def __init__(self):
        self.name = 'pio15-%d' % os.getpid()
        self.a, self.b = 'p15%da' % (os.getpid() % 100000), 'p15%db' % (os.getpid() % 100000)

    def __enter__(self):
        subprocess.run(['ip', 'netns', 'add', self.name], check=True)
        for c in (['ip', 'link', 'set', 'lo', 'up'], ['ip', 'link', 'add', self.a, 'type', 'veth', 'peer', 'name', self.b],
                  ['sysctl', '-qw', 'net.ipv6.conf.all.disable_ipv6=1'],
                  ['ip', 'link', 'set', self.a, 'up'], ['ip', 'link', 'set', self.b, 'up']):
            subprocess.run(['ip', 'netns', 'exec', self.name] + c, check=True, capture_output=True)
        return self

    def __exit__(self, *exc):
        subprocess.run(['ip', 'netns', 'del', self.name], capture_output=True)


def test_live(tmp, cap):
    rate_cap = os.path.join(tmp, 'rate.pcap')
    write_pcap(rate_cap, [udp_frame(i, 1000) for i in range(6)], usec_step=100000)  # 0.5 s of file time
    with Netns() as ns:
        docs = {}
        for what, args in (('capture', ['capture', ns.b, '--duration', '1', '--workers', '2', 'udp']),
                           ('bridge', ['bridge', ns.a, ns.b, '--duration', '1', '--workers', '2']),
                           ('one-arm bridge', ['bridge', '--one-arm', ns.a, '--duration', '1']),
                           ('send', ['send', '-i', ns.a, '-r', cap]),
                           ('info', ['info'])):
            p = pktio(*(args + ['--json']), netns=ns.name)
            check(p.returncode == 0, what, 'status %d: %s' % (p.returncode, p.stderr.decode()[-300:]))
            docs[what] = json_of(what + ' --json', p)
        if docs['capture']:
            check(docs['capture']['topology'] == {'name': 'parallel', 'mode': 8209} and
                  docs['capture']['options']['filter'] == 'udp', 'capture --json', docs['capture'])
        if docs['one-arm bridge']:
            check(docs['one-arm bridge']['topology']['name'] == 'one-arm', 'one-arm --json', docs['one-arm bridge'])
        # The keys of -w and of a failed send are in the schema too.
        p = pktio('capture', ns.b, '--duration', '0.5', '--workers', '2', '--split', os.path.join(tmp, 'wcap'), '--json',
                  netns=ns.name)
        doc = json_of('capture -w --json', p)
        check(doc is not None and len(doc['split']['files']) == 2, 'capture -w --json', doc)
        # One file from a live capture: frames sent onto the peer, all in it.
        one = os.path.join(tmp, 'live-one.pcap')
        cp = subprocess.Popen(['ip', 'netns', 'exec', ns.name, A.pktio, 'capture', ns.b, '--duration', '3',
                               '--workers', '2', '-w', one, '--json', 'udp'],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(1)
        pktio('send', ns.a, rate_cap, netns=ns.name)
        out, err = cp.communicate(timeout=30)
        doc = json_of('capture -w one.pcap', subprocess.CompletedProcess([], 0, out, err))
        if doc:
            got = read_pcap(one)
            check(doc['split']['file'] == one and doc['split']['files'][0]['frames'] == 6 and
                  sorted(got) == sorted(read_pcap(rate_cap)), 'capture -w one.pcap', '%s, %d frames in the file' %
                  (doc['split'], len(got)))
        subprocess.run(['ip', '-n', ns.name, 'link', 'add', 'pcdown0', 'type', 'veth', 'peer', 'name', 'pcdown1'], check=True)
        p = pktio('send', 'pcdown0', cap, '--json', netns=ns.name)
        doc = json_of('send onto a device that is down', p)
        check(p.returncode == 1 and doc is not None and doc.get('failure_reason') == 'Network is down' and
              'were not sent: Network is down' in doc.get('error', ''), 'send onto a device that is down', doc)
        p = pktio('bridge', '--one-arm', ns.a, '--duration', '0.5', netns=ns.name)
        out = p.stdout.decode()
        check('in-line on one device:' in out and 'down->up' not in out, 'one-arm table', out)

        # Pacing: never faster than asked, whatever the machine's load.
        for args, at_least in ((['--pps', '10'], 0.45), (['--mbps', '0.08'], 0.45),
                               (['--multiplier', '1'], 0.45), (['--multiplier', '2'], 0.22)):
            what = 'send ' + ' '.join(args)
            p = pktio('send', ns.a, rate_cap, '--json', *args, netns=ns.name)
            doc = json_of(what, p)
            if doc:
                t = doc['totals']
                check(t['frames'] == 6 and at_least <= t['seconds'] < at_least * 4 + 2, what, t)
                check(doc['options']['rate'] == args[0][2:], what, doc['options'])
        p = pktio('send', ns.a, rate_cap, '--pps', '10', '--mbps', '1', netns=ns.name)
        check(p.returncode == 2, 'send --pps --mbps', p.stderr)
        p = pktio('send', ns.a, rate_cap, netns=ns.name)
        check(b'frames/s' in p.stdout and b'Mbit/s' in p.stdout, 'send table', p.stdout)

        # SIGTERM stops a slow send with the figures so far.
        p = subprocess.Popen(['ip', 'netns', 'exec', ns.name, A.pktio, 'send', ns.a, cap, '--pps', '20', '--json'],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(1.5)
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=20)
        check(p.returncode == 143, 'send stopped by SIGTERM', 'status %d %s' % (p.returncode, err.decode()[-200:]))
        doc = json_of('send stopped by SIGTERM', subprocess.CompletedProcess([], 0, out, err))
        if doc:
            check(doc['stopped_by'] == 'SIGTERM' and 0 < doc['totals']['frames'] < 100, 'send stopped by SIGTERM',
                  doc['totals'])


def test_resource_limits(tmp, cap):
    """Every way pktio ends under a resource limit ends in bounded time, with
    a status and a message (or a JSON error), whatever the back end does:
    too few descriptors for the workers' sockets, too little memory for
    their threads or the frame copies."""
    limits = (('descriptors', resource.RLIMIT_NOFILE, 40, '64'),
              ('descriptors', resource.RLIMIT_NOFILE, 80, '64'),
              ('memory', resource.RLIMIT_AS, 60 << 20, '8'),
              ('memory', resource.RLIMIT_AS, 120 << 20, '8'))
    for kind, res, value, workers in limits:
        for extra in ([], ['--json']):
            what = 'replay with %s limited to %d, %s workers %s' % (kind, value, workers, ' '.join(extra))
            p = subprocess.Popen([A.pktio, 'replay', '-q', '--workers', workers, cap] + extra,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 preexec_fn=lambda: resource.setrlimit(res, (value, value)))
            try:
                out, err = p.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.communicate()
                fail(what, 'still running after 30 s')
                continue
            check(p.returncode in (0, 1), what, 'status %d: %s' % (p.returncode, err.decode()[-300:]))
            if p.returncode == 1:
                if extra:
                    doc = json_of(what, subprocess.CompletedProcess([], 1, out, err))
                    check(doc is not None and doc.get('status') == 1, what, out[-300:])
                else:
                    check(b'pktio: ' in err, what, 'no message of its own: %r' % err[-300:])

    # A run that ends at its memory limit with many conversations: the JSON
    # report's list of 4096 takes some megabytes, and taking a tree apart
    # allocates too. At every limit around where the report no longer fits,
    # the run ends with a status and its report or a message, never by a
    # signal (it aborted at 118, 120, 121, 123 and 124 MB).
    convs = os.path.join(tmp, 'convs.pcap')
    subprocess.run([A.gencap, convs, '50000', '--pairs', '4096', '--size', '64', '--mix', 'plain'],
                   check=True, capture_output=True)
    for mb in range(100, 140, 3):
        for extra in ([], ['--json']):
            what = 'replay of 4096 conversations under %d MB %s' % (mb, ' '.join(extra))
            p = subprocess.run([A.pktio, 'replay', '-q', '--workers', '8', convs] + extra, capture_output=True,
                               timeout=30, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS,
                                                                                 (mb << 20, mb << 20)))
            check(p.returncode in (0, 1), what, 'status %d: %s' % (p.returncode, p.stderr.decode()[-300:]))
            if p.returncode == 1:
                check(b'pktio: ' in p.stderr, what, 'no message of its own: %r' % p.stderr[-300:])


def test_backend_environment(ns):
    """--immediate, --capture-threads, --run-to-completion and --hand-off
    reach the back end as its environment at dl_io_init, and only when given
    (capture and bridge run to completion unless capture threads are asked
    for by number): a user's own value passes through otherwise. The probe back end
    quotes what it finds and refuses to start."""
    # Devices that exist (pktio checks that first), never captured on: the
    # probe goes no further than dl_io_init.
    dev, other = ns.a, ns.b
    unset = '(unset)'
    rows = [
        # environment of the user's, arguments, PACKET_IO_IMMEDIATE, PACKET_IO_CAPTURE_THREADS,
        # PACKET_IO_RUN_TO_COMPLETION
        ({}, ['capture', dev], unset, unset, '1'),
        ({}, ['capture', dev, '--immediate'], '1', unset, '1'),
        ({}, ['capture', dev, '--hand-off'], unset, unset, '0'),
        ({}, ['capture', '--capture-threads', '3', dev], unset, '3', unset),
        ({}, ['capture', dev, '--run-to-completion'], unset, unset, '1'),
        ({}, ['bridge', dev, other], unset, unset, '1'),
        ({}, ['bridge', dev, other, '--hand-off'], unset, unset, '0'),
        ({}, ['bridge', dev, other, '--capture-threads', '16'], unset, '16', unset),
        ({}, ['bridge', '--one-arm', dev, '--capture-threads', '1'], unset, '1', unset),
        ({'PACKET_IO_RUN_TO_COMPLETION': '0'}, ['bridge', dev, other], unset, unset, '0'),
        ({'PACKET_IO_IMMEDIATE': '0', 'PACKET_IO_CAPTURE_THREADS': '5'}, ['capture', dev], '0', '5', unset),
        ({'PACKET_IO_CAPTURE_THREADS': '5'}, ['capture', dev, '--capture-threads', '2', '--immediate'], '1', '2', unset),
    ]
    base = {k: v for k, v in os.environ.items() if not k.startswith('PACKET_IO_')}
    for extra, args, immediate, threads, rtc in rows:
        what = 'backend environment %s %s' % (' '.join('%s=%s' % kv for kv in extra.items()), ' '.join(args))
        p = pktio('--backend', A.env_probe, *args, env=dict(base, **extra), netns=ns.name)
        err = p.stderr.decode()
        want = 'PACKET_IO_IMMEDIATE=%s PACKET_IO_CAPTURE_THREADS=%s PACKET_IO_RUN_TO_COMPLETION=%s' % (
            immediate, threads, rtc)
        check(p.returncode == 1 and want in err, what, 'status %d, want 1 and %r: %r' % (p.returncode, want, err))
    for args, says in ((['capture', dev, '--capture-threads', '0'], "invalid capture thread count '0' (a whole number, 1 to 16)"),
                       (['bridge', dev, other, '--capture-threads', '17'], "invalid capture thread count '17'"),
                       (['capture', dev, '--capture-threads', 'all'], "invalid capture thread count 'all'"),
                       (['bridge', dev, 'pioenv1', '--immediate'], '--immediate'),
                       (['bridge', dev, other, '--run-to-completion', '--hand-off'], '--hand-off')):
        p = pktio('--backend', A.env_probe, *args, netns=ns.name)
        check(p.returncode == 2 and says in p.stderr.decode(), 'pktio ' + ' '.join(args), p.stderr)


def test_completion(tmp):
    """What <TAB> offers, in a directory with a capture, another file and a
    directory: option values are never taken for arguments."""
    here = os.path.join(tmp, 'completion')
    os.makedirs(os.path.join(here, 'out'))
    for name in ('a.pcap', 'notes.txt'):
        open(os.path.join(here, name), 'w').close()
    devices = sorted(os.listdir('/sys/class/net'))
    files = ['a.pcap', 'notes.txt', 'out']
    rows = [(['pktio', 're'], ['replay']),
            (['pktio', 'send', '--p'], ['--pps']),
            (['pktio', 'replay', '--wor'], ['--workers', '--workdir', '--work-us']),
            (['pktio', 'capture', '--im'], ['--immediate']),
            (['pktio', 'bridge', '--im'], []),
            (['pktio', 'bridge', '--cap'], ['--capture-filter', '--capture-threads']),
            (['pktio', 'replay', '-c'], ['-c']),
            # send IFACE FILE: the value of an option is neither
            (['pktio', 'send', '--pps', '100', ''], devices),
            (['pktio', 'send', '--pps', '=', '100', ''], devices),
            (['pktio', 'send', 'lo', '--pps', '100', ''], files),
            (['pktio', 'send', '-i', 'lo', ''], files),
            (['pktio', 'send', '--loop', '2', 'lo', 'a.pcap', ''], []),
            # -w: one file (.pcap names first, directories on the way);
            # --split and --workdir: a directory
            (['pktio', 'replay', 'a.pcap', '-w', ''], ['a.pcap', 'out']),
            (['pktio', 'capture', 'lo', '--split', ''], ['out']),
            (['pktio', 'replay', '--workdir', ''], ['out']),
            (['pktio', '-'], None)]
    for words, want in rows:
        script = 'source %s; COMP_WORDS=(%s); COMP_CWORD=%d; _pktio; printf "%%s\\n" "${COMPREPLY[@]}"' % (
            A.completion, ' '.join(shlex.quote(w) for w in words), len(words) - 1)
        got = subprocess.run(['bash', '-c', script], capture_output=True, text=True, cwd=here).stdout.split()
        if want is None:
            check('--version' in got and '--backend' in got, 'completion %s' % words, got)
        else:
            check(sorted(got) == sorted(want), 'completion %s' % words, got)


def main():
    global A, SCHEMA
    ap = argparse.ArgumentParser()
    ap.add_argument('--pktio', required=True)
    ap.add_argument('--gencap', required=True)
    ap.add_argument('--schema', required=True)
    ap.add_argument('--completion', required=True)
    ap.add_argument('--version', required=True)
    ap.add_argument('--env-probe', required=True, help='the back end that reports its environment at dl_io_init')
    ap.add_argument('--sanitized', action='store_true', help='a sanitizer build: no resource-limit runs')
    A = ap.parse_args()
    try:
        import jsonschema
    except ImportError:
        print('SKIP: python3 module jsonschema missing (Debian: python3-jsonschema)')
        return 77
    why = missing(('tcpdump', 'ip'), 'packet sockets, network namespaces')
    if why:
        print(why)
        return 77
    with open(A.schema) as f:
        schema = json.load(f)
    SCHEMA = jsonschema.Draft202012Validator(schema)
    tmp = tempfile.mkdtemp(prefix='pio_cli_')
    try:
        cap = os.path.join(tmp, 'mixed.pcap')
        subprocess.run([A.gencap, cap, '2000', '--pairs', '40', '--size', 'mixed', '--mix', 'mixed', '--seed', '9'],
                       check=True, capture_output=True)
        test_conventions(tmp, cap)
        with Netns() as ns:
            test_backend_environment(ns)
        test_replay(tmp, cap)
        test_shards(tmp, cap)
        big = big_capture(tmp)
        test_signals_and_pipes(tmp, big)
        test_terminal(tmp, big)
        test_live(tmp, cap)
        if A.sanitized:
            print('SKIP: resource-limit runs: a sanitizer build needs memory and descriptors of its own '
                  '(shadow memory, a pipe to probe memory with)')
        else:
            test_resource_limits(tmp, cap)
        test_completion(tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return verdict()


if __name__ == '__main__':
    sys.exit(main())
