/* SPDX-License-Identifier: BSD-3-Clause */
/* replay_setup.h: two things a replay host does before dl_io_init, shared
 * by the example hosts. Include it after defining _XOPEN_SOURCE 700. */
#ifndef REPLAY_SETUP_H
#define REPLAY_SETUP_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

/* The back end prints its lines ([Info], [Notice], [Error], with colour
 * codes) on standard output, even into a pipe. To keep standard output for
 * the host's own report: a copy of it becomes the report stream, and
 * descriptor 1, where the back end writes, goes to standard error. */
static FILE *keep_stdout(void)
{
    fflush(stdout);
    const int fd = dup(STDOUT_FILENO);
    FILE *report = fd < 0 ? NULL : fdopen(fd, "w");
    if (report == NULL || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        perror("standard output");
        return NULL;
    }
    setvbuf(stdout, NULL, _IOLBF, 0); /* the back end's lines as they come */
    return report;
}

/* The back end replays the file named "dumpfile" in the working directory.
 * The host works in a directory of its own (under $TMPDIR), with a link of
 * that name to the capture; the back end's progress file lands there too,
 * and the directory is removed when the process ends. */
static char replay_dir[4096];

static void replay_dir_remove(void)
{
    unlink("dumpfile");
    unlink("read_dumpfile_progress.log");
    rmdir(replay_dir);
}

static int replay_dir_enter(const char *capture)
{
    const char *tmp = getenv("TMPDIR");
    char *path = realpath(capture, NULL);
    if (path == NULL) {
        perror(capture);
        return -1;
    }
    snprintf(replay_dir, sizeof replay_dir, "%s/replay.XXXXXX", tmp != NULL && *tmp != '\0' ? tmp : "/tmp");
    if (mkdtemp(replay_dir) == NULL || chdir(replay_dir) != 0) {
        perror(replay_dir);
        free(path);
        return -1;
    }
    atexit(replay_dir_remove);
    const int rc = symlink(path, "dumpfile");
    if (rc != 0)
        perror("dumpfile");
    free(path);
    return rc;
}

#endif
