#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""pktio side by side with tcpdump on the same inputs, as a tcpdump user
tries it: the files -w writes, byte for byte; the command line's forms.

Real captures come from ../shared/captures beside the source tree; without
them those cases skip and say so, the generated ones still run.

Exit status: 0 pass, 1 fail, 77 skipped (not root, or a tool missing).
"""
import argparse, glob, json, os, shutil, signal, subprocess, sys, tempfile, time

from e2e_checks import check, fail, missing, verdict

A = None


def run(args, timeout=120, **kw):
    return subprocess.run(args, capture_output=True, timeout=timeout, **kw)


def pktio(*args, **kw):
    return run([A.pktio] + list(args), **kw)


def real_captures():
    """The real captures with frames pktio delivers (longer than an
    Ethernet header), largest first; [] without ../shared."""
    if not os.path.isdir(A.captures):
        print('SKIP: real captures: %s is not there (a clone without ../shared)' % A.captures)
        return []
    found = []
    for path in glob.glob(os.path.join(A.captures, '*.pcap')) + glob.glob(os.path.join(A.captures, '*.pcapng')):
        p = run(['tcpdump', '-r', path, '-n', 'greater 15'])
        if p.returncode == 0 and p.stdout:
            found.append((len(p.stdout.splitlines()), path))
    return [path for n, path in sorted(found, reverse=True)]


# ---- -w in the input's order ------------------------------------------------------------------

def test_write_order(tmp, gen):
    """replay -w with any number of workers writes what tcpdump -r -w writes:
    the same bytes (records of 14 bytes or less aside, which the back end
    skips: the inputs here have none past the filter 'greater 15')."""
    inputs = [(gen, ['greater 15'], ['greater 15 and tcp'], ['greater 15 and (ip6 or vlan)'])]
    real = real_captures()
    if real:
        inputs.append((real[0], ['greater 15'], ['greater 15 and udp']))
        inputs.extend((path, ['greater 15']) for path in real[1:4])
    for path, *filters in inputs:
        for flt in filters:
            want = os.path.join(tmp, 'tcpdump.pcap')
            p = run(['tcpdump', '-r', path, '-w', want] + flt)
            if not check(p.returncode == 0, 'tcpdump -r %s' % path, p.stderr.decode()):
                continue
            for workers in (1, 4, 16):
                what = 'replay %s -w --workers %d %s' % (os.path.basename(path), workers, ' '.join(flt))
                out = os.path.join(tmp, 'pktio.pcap')
                p = pktio('replay', path, '--workers', str(workers), '-w', out, '-q', *flt)
                check(p.returncode == 0, what, 'status %d: %s' % (p.returncode, p.stderr.decode()))
                with open(want, 'rb') as a, open(out, 'rb') as b:
                    x, y = a.read(), b.read()
                check(x == y, what, 'differs from tcpdump -w (%d bytes against %d)' % (len(y), len(x)))
    # -c with several workers, and -s: as tcpdump -c and -s cut.
    for args, targs in ((['-c', '100'], ['-c', '100']), (['-s', '60'], ['-s', '60'])):
        what = 'replay -w --workers 4 %s' % ' '.join(args)
        want, out = os.path.join(tmp, 't2.pcap'), os.path.join(tmp, 'p2.pcap')
        run(['tcpdump', '-r', gen, '-w', want] + targs)
        if args[0] == '-s':
            # tcpdump -s on a file cuts nothing: the cut is editcap's. The
            # records' wire lengths stay, the bytes end at 60.
            want2 = os.path.join(tmp, 't3.pcap')
            if shutil.which('editcap') is None:
                print('SKIP: %s: editcap missing' % what)
                continue
            run(['editcap', '-F', 'pcap', '-s', '60', gen, want2])
            want = want2
        p = pktio('replay', gen, '--workers', '4', '-w', out, '-q', *args)
        with open(want, 'rb') as a, open(out, 'rb') as b:
            x, y = a.read(), b.read()
        check(p.returncode == 0 and x[24:] == y[24:], what, 'status %d, %d bytes against %d' % (p.returncode, len(y), len(x)))


# ---- privileges -------------------------------------------------------------------------------

def as_nobody(*args):
    return run(['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', A.pktio] + list(args),
               env=dict(os.environ, TMPDIR='/tmp'))


def test_replay_without_privilege(tmp, gen):
    """Reading a file needs no privilege, as tcpdump -r needs none; the live
    commands still say what they need."""
    if shutil.which('setpriv') is None:
        print('SKIP: runs as another user: setpriv (util-linux) missing')
        return
    want = len(run(['tcpdump', '-n', '-r', gen, 'greater 15 and tcp']).stdout.splitlines())
    out = os.path.join(tmp, 'nobody')
    os.mkdir(out)
    os.chown(out, 65534, 65534)
    for workers in ('1', '16'):
        what = 'replay as nobody, %s workers' % workers
        p = as_nobody('replay', gen, '--workers', workers, '--json', '-w', os.path.join(out, 'w.pcap'),
                      'greater 15 and tcp')
        ok = check(p.returncode == 0, what, 'status %d: %s' % (p.returncode, p.stderr.decode()[-300:]))
        if ok:
            doc = json.loads(p.stdout)
            check(doc['totals']['frames'] == want, what, '%d frames, tcpdump %d' % (doc['totals']['frames'], want))
            t = os.path.join(tmp, 'nobody-tcpdump.pcap')
            run(['tcpdump', '-r', gen, '-w', t, 'greater 15 and tcp'])
            with open(t, 'rb') as a, open(os.path.join(out, 'w.pcap'), 'rb') as b:
                check(a.read() == b.read(), what, '-w differs from tcpdump -w')
    p = as_nobody('capture', 'lo', '-c', '1')
    check(p.returncode == 1 and b'setcap cap_net_raw+ep' in p.stderr, 'capture as nobody',
          'status %d: %s' % (p.returncode, p.stderr.decode()))


# ---- devices as tcpdump names them ------------------------------------------------------------

class Namespace:
    """A network namespace of the test's own with a veth pair, removed at
    the end, also on failure."""

    def __init__(self):
        self.name = 'piotd%d' % os.getpid()
        self.devs = ('ptd%da' % (os.getpid() % 100000), 'ptd%db' % (os.getpid() % 100000))

    def __enter__(self):
        subprocess.run(['ip', 'netns', 'add', self.name], check=True)
        subprocess.run(['ip', '-n', self.name, 'link', 'add', self.devs[0], 'type', 'veth', 'peer', 'name',
                        self.devs[1]], check=True)
        for d in self.devs + ('lo',):
            subprocess.run(['ip', '-n', self.name, 'link', 'set', d, 'up'], check=True)
        return self

    def __exit__(self, *exc):
        subprocess.run(['ip', 'netns', 'del', self.name], capture_output=True)

    def run(self, *args, **kw):
        return run(['ip', 'netns', 'exec', self.name] + list(args), **kw)


def test_devices(ns):
    """-D numbers the devices as tcpdump -D does and says which pktio cannot
    read; a number is a device, as with tcpdump -i; -i without a command is
    a capture; any runs by the hand-off, in one line that says so."""
    td = ns.run('tcpdump', '-D').stdout.decode().splitlines()
    pd = ns.run(A.pktio, '-D').stdout.decode().splitlines()
    names = lambda lines: [l.split(' ')[0] for l in lines]
    check(names(td) == names(pd), 'pktio -D', 'numbers and names differ from tcpdump -D:\n%s\n%s' % (td, pd))
    for line in pd:
        name = line.split('.', 1)[1].split(' ')[0]
        if name.startswith(('nflog', 'nfqueue', 'dbus-')):
            check('(pktio: not a network device' in line, 'pktio -D', line)
    number = {l.split('.', 1)[1].split(' ')[0]: l.split('.', 1)[0] for l in pd}
    for args in (['capture', number[ns.devs[0]]], ['-i', number[ns.devs[0]]], ['-i', ns.devs[0]]):
        what = 'pktio %s' % ' '.join(args)
        p = ns.run(A.pktio, *args, '--duration', '0.3', '--json')
        ok = check(p.returncode == 0, what, 'status %d: %s' % (p.returncode, p.stderr.decode()))
        if ok:
            doc = json.loads(p.stdout)
            check(doc['command'] == 'capture' and doc['options']['devices'] == [ns.devs[0]], what, doc['options'])
    p = ns.run(A.pktio, 'capture', number['nflog'], '-c', '1')
    check(p.returncode == 1 and b'nflog: ' in p.stderr and b'not a network device' in p.stderr, 'capture nflog',
          '%d %s' % (p.returncode, p.stderr.decode()))
    p = ns.run(A.pktio, 'capture', '99', '-c', '1')
    check(p.returncode == 2 and b'device number 99: there are' in p.stderr, 'capture 99', p.stderr.decode())
    p = ns.run(A.pktio, 'capture', 'any', '--duration', '0.3', '--json')
    err = p.stderr.decode().splitlines()
    notes = [l for l in err if l.startswith('pktio: any:')]
    check(p.returncode == 0 and len(notes) == 1 and 'hand' in notes[0] and
          not any('fanout' in l and 'cannot' in l for l in err), 'capture any',
          'status %d: %s' % (p.returncode, err))
    if p.returncode == 0:
        check(json.loads(p.stdout)['options']['run_to_completion'] is False, 'capture any', 'JSON says run to completion')
    for args, says in ((['capture', 'any', '--run-to-completion'], 'any cannot run to completion'),
                       (['bridge', 'any', ns.devs[0]], 'any is libpcap')):
        p = ns.run(A.pktio, *args, '-c', '1')
        check(p.returncode == 2 and says.encode() in p.stderr, ' '.join(args), p.stderr.decode())


# ---- a summary on every exit ------------------------------------------------------------------

def stop_at(cmd, delay, sig=signal.SIGINT, netns=None):
    """Starts cmd (in the namespace: the test's own process is there), sends
    sig after delay seconds; its status, output and seconds to exit."""
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(delay)
    t0 = time.monotonic()
    p.send_signal(sig)
    out, err = p.communicate(timeout=30)
    return p.returncode, out, err, time.monotonic() - t0


def test_signals(ns, gen, big):
    """SIGINT or SIGTERM at any moment after the options are read (the first
    milliseconds included) gives the summary and the JSON document: status
    0 for the live commands (how they are meant to end), 130 or 143 for a
    replay."""
    slow = ['--work-us', '20']  # a replay that lasts seconds
    cases = [(['replay', big] + slow, signal.SIGINT, 130), (['replay', big] + slow, signal.SIGTERM, 143),
             (['capture', ns.devs[0]], signal.SIGINT, 0), (['capture', ns.devs[0], '--hand-off'], signal.SIGTERM, 0),
             (['bridge', ns.devs[0], ns.devs[1]], signal.SIGINT, 0)]
    for args, sig, status in cases:
        # A sanitized pktio takes tens of milliseconds to reach its main.
        for delay in (0.01, 0.03, 0.06, 0.1, 0.2) if not A.sanitized else (0.08, 0.15, 0.3):
            what = '%s at %.0f ms: %s' % (signal.Signals(sig).name, delay * 1000, ' '.join(args[:1] + args[2:]))
            rc, out, err, secs = stop_at(['ip', 'netns', 'exec', ns.name, A.pktio] + args + ['--json'], delay + 0.01, sig)
            try:
                doc = json.loads(out)
            except ValueError:
                fail(what, 'status %d, no JSON document: %r %s' % (rc, out[:100], err.decode()[-200:]))
                continue
            check(rc == status and doc['stopped_by'] == signal.Signals(sig).name, what,
                  'status %d, stopped_by %s' % (rc, doc['stopped_by']))
            check(secs < 5, what, '%.1f s to exit' % secs)


def test_count_is_exact(ns, gen):
    """-c N: the summary has N frames exactly, at 1000 frames/s; a Ctrl-C
    counts every frame that reached the callback before the summary."""
    sender = subprocess.Popen(['ip', 'netns', 'exec', ns.name, A.pktio, 'send', ns.devs[1], gen, '--pps', '1000',
                               '--loop', '0', '-q'], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.3)
        for args in (['-c', '100'], ['-c', '100', '--hand-off'], ['-c', '1']):
            what = 'capture %s at 1000 frames/s' % ' '.join(args)
            p = ns.run(A.pktio, 'capture', ns.devs[0], '--json', *args, timeout=30)
            doc = json.loads(p.stdout) if p.returncode == 0 else None
            if check(doc is not None, what, 'status %d: %s' % (p.returncode, p.stderr.decode())):
                t = doc['totals']
                check(t['frames'] == int(args[1]) and doc['stopped_by'] == 'count' and t['after_stop'] == 0, what,
                      'frames %d, after_stop %d, stopped_by %s' % (t['frames'], t['after_stop'], doc['stopped_by']))
                check(b'after the stop' not in p.stdout, what, 'an after-the-stop line')
        for extra in ([], ['--hand-off']):
            what = 'capture %s, SIGINT at 1000 frames/s' % ' '.join(extra)
            rc, out, err, _ = stop_at(['ip', 'netns', 'exec', ns.name, A.pktio, 'capture', ns.devs[0], '--json'] + extra,
                                      1.0)
            doc = json.loads(out) if rc == 0 else None
            if check(doc is not None, what, 'status %d: %s' % (rc, err.decode())):
                t = doc['totals']
                # Counting stops as the summary is made: the frames of the
                # millisecond or two that takes come after it (more under a
                # sanitizer, which makes it slower).
                check(t['frames'] > 300 and t['after_stop'] <= (3 if not A.sanitized else 30), what, 'frames %d, after_stop %d' % (t['frames'], t['after_stop']))
    finally:
        sender.send_signal(signal.SIGINT)
        sender.wait(timeout=30)


# ---- the report states what ran ---------------------------------------------------------------

def test_what_ran(ns):
    """The JSON's options and capture_plan say what the back end runs (its
    own start-up lines), whatever the options and the environment asked;
    a setting that has no effect gets a line; info shows the environment
    as the back end reads it."""
    dev = ns.devs[0]
    rows = [  # environment, options, run to completion, capture threads, slot per frame, a 'not used' line
        ({}, [], True, None, False, False),
        ({'PACKET_IO_CAPTURE_THREADS': ''}, [], True, None, False, False),
        ({'PACKET_IO_RUN_TO_COMPLETION': '0'}, [], False, 1, False, False),
        ({'PACKET_IO_RUN_TO_COMPLETION': ''}, [], True, None, False, False),
        ({'PACKET_IO_CAPTURE_THREADS': '4', 'PACKET_IO_RUN_TO_COMPLETION': '1'}, [], True, None, False, True),
        ({'PACKET_IO_CAPTURE_THREADS': '3'}, [], False, 3, False, False),
        ({'PACKET_IO_IMMEDIATE': 'TRUE'}, [], True, None, True, False),
        ({'PACKET_IO_IMMEDIATE': 'TRUE'}, ['--hand-off'], False, 1, True, False),
        ({}, ['--capture-threads', '2'], False, 2, False, False),
    ]
    for env, opts, rtc, threads, slots, note in rows:
        what = 'capture %s %s' % (' '.join('%s=%s' % kv for kv in env.items()), ' '.join(opts))
        p = ns.run('env', *['%s=%s' % kv for kv in env.items()], A.pktio, 'capture', dev, '--duration', '0.2',
                   '--json', *opts)
        if not check(p.returncode == 0, what, 'status %d: %s' % (p.returncode, p.stderr.decode())):
            continue
        doc = json.loads(p.stdout)
        o, plan = doc['options'], doc.get('capture_plan', [])
        check(len(plan) == 1 and plan[0]['run_to_completion'] == rtc and plan[0]['capture_threads'] == threads and
              (plan[0]['ring'] == 'slot per frame') == slots, what, 'capture_plan %s' % plan)
        check(o['run_to_completion'] == rtc and o['capture_threads'] == threads and o['immediate'] == slots, what,
              'options %s' % o)
        check((b'is not used' in p.stderr) == note, what, p.stderr.decode())
    env = dict(os.environ, PACKET_IO_IMMEDIATE='TRUE', PACKET_IO_CAPTURE_THREADS='', PACKET_IO_FANOUT_GROUP='04',
               PACKET_IO_REPLAY_SHARD='4/4')
    env.pop('PACKET_IO_RUN_TO_COMPLETION', None)
    p = pktio('info', '--json', env=env)
    doc = json.loads(p.stdout) if p.returncode == 0 else {}
    got = {r['name']: (r['value'], r['set'], r['valid']) for r in doc.get('environment', [])}
    check(got == {'PACKET_IO_IMMEDIATE': ('TRUE', True, True), 'PACKET_IO_CAPTURE_THREADS': ('', False, True),
                  'PACKET_IO_RUN_TO_COMPLETION': (None, False, True), 'PACKET_IO_FANOUT_GROUP': ('04', True, False),
                  'PACKET_IO_REPLAY_SHARD': ('4/4', True, False)},
          'info --json environment', got)
    text = pktio('info', env=env).stdout.decode().splitlines()
    head = [l for l in text if l.startswith('settings')]
    row = [l for l in text if l.startswith('  capture mode')]
    check(head and row and head[0].index("the back end's") == row[0].index('1 (live)') and
          head[0].index('what pktio') == row[0].index('2 (replay)'), 'info columns', '\n'.join(head + row))


def main():
    global A
    ap = argparse.ArgumentParser()
    ap.add_argument('--pktio', required=True)
    ap.add_argument('--gencap', required=True)
    ap.add_argument('--captures', required=True, help='the real captures (../shared/captures)')
    ap.add_argument('--sanitized', action='store_true', help='a sanitizer build: slower to start and to report')
    A = ap.parse_args()
    why = missing(('tcpdump', 'ip'), 'network namespaces, a run as another user')
    if why:
        print(why)
        return 77
    tmp = tempfile.mkdtemp(prefix='pio_td_')
    os.chmod(tmp, 0o755)
    try:
        gen = os.path.join(tmp, 'gen.pcap')
        subprocess.run([A.gencap, gen, '20000', '--pairs', '200', '--size', 'mixed', '--mix', 'mixed', '--seed', '1'],
                       check=True, capture_output=True)
        os.chmod(gen, 0o644)
        test_write_order(tmp, gen)
        test_replay_without_privilege(tmp, gen)
        big = os.path.join(tmp, 'big.pcap')
        subprocess.run([A.gencap, big, '400000', '--pairs', '1000', '--size', 'imix'], check=True, capture_output=True)
        with Namespace() as ns:
            test_devices(ns)
            test_signals(ns, gen, big)
            test_count_is_exact(ns, gen)
            test_what_ran(ns)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return verdict()


if __name__ == '__main__':
    sys.exit(main())
