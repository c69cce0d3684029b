# SPDX-License-Identifier: BSD-3-Clause
"""What the end-to-end check scripts share: failures collected as they come,
one line each, and the exit status they make (0 pass, 1 fail)."""

FAILS = []


def fail(what, msg):
    FAILS.append('%s: %s' % (what, msg))
    print('FAIL: %s: %s' % (what, msg))


def check(cond, what, msg):
    if not cond:
        fail(what, msg)
    return cond


def verdict():
    """The exit status, after a line that says it."""
    if FAILS:
        print('%d failure(s)' % len(FAILS))
        return 1
    print('ok')
    return 0


def missing(tools, root_for):
    """Why the checks cannot run here (a line to print before exit 77), or
    None: each of tools on PATH, and root (root_for says what for)."""
    import os, shutil
    for tool in tools:
        if shutil.which(tool) is None:
            return 'SKIP: %s not installed' % tool
    if os.geteuid() != 0:
        return 'SKIP: needs root (%s)' % root_for
    return None
