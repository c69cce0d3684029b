// SPDX-License-Identifier: BSD-3-Clause
// The runtime log: one line per record (time, level, module, tag, message),
// to a file or to stderr; records below the handle's level are dropped.
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "KOVA_runtime_log.h"

// A handle ties an output stream to a threshold and a mutex. Each record is tested against the
// threshold, formatted in stack buffers, then written and flushed under the mutex, so threads can
// share one handle. Destruction takes no lock, so all logging calls on the handle must have
// returned first.
#define KOVA_API extern "C" __attribute__((visibility("default")))

namespace {

struct runtime_log {
    FILE *out;
    // False for stderr, which the process shares and destroy must leave open.
    bool owns_out;
    int level;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
};

} // namespace

KOVA_API void *KOVA_create_runtime_log_handle(const char *path, int level)
{
    FILE *out = stderr;
    bool owns = false;
    if (path != nullptr && strcmp(path, "-") != 0) {
        out = fopen(path, "a");
        if (out == nullptr)
            return nullptr;
        owns = true;
    }
    auto *log = new (std::nothrow) runtime_log{out, owns, level};
    // Without a handle nobody else could close the file opened above.
    if (log == nullptr && owns)
        fclose(out);
    return log;
}

KOVA_API void KOVA_destroy_runtime_log_handle(void *handle)
{
    auto *log = static_cast<runtime_log *>(handle);
    if (log == nullptr)
        return;
    if (log->owns_out)
        fclose(log->out);
    delete log;
}

KOVA_API int KOVA_handle_runtime_log(void *handle, int level, const char *module, const char *tag,
                                     const char *fmt, ...)
{
    auto *log = static_cast<runtime_log *>(handle);
    if (log == nullptr || fmt == nullptr)
        return -1;
    // An equal level passes: with threshold 20, a record of 20 is written and one of 10 returns 0.
    if (level < log->level)
        return 0;

    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut to 1023 characters plus the terminator.
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // One record is one line, whatever newlines the format carries.
    size_t n = strlen(msg);
    // Trailing breaks are removed, inner ones become spaces: "a\nb\r\n" ends up as "a b".
    while (n > 0 && (msg[n - 1] == '\n' || msg[n - 1] == '\r'))
        msg[--n] = '\0';
    for (size_t i = 0; i < n; i++)
        if (msg[i] == '\n' || msg[i] == '\r')
            msg[i] = ' ';

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char when[32];
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);

    // Held through the flush, so records from different threads don't interleave.
    pthread_mutex_lock(&log->lock);
    int written = fprintf(log->out, "%s.%06ld [%d] %s/%s: %s\n", when, (long)tv.tv_usec, level,
                          module ? module : "-", tag ? tag : "-", msg);
    fflush(log->out);
    pthread_mutex_unlock(&log->lock);
    return written < 0 ? -1 : written;
}

KOVA_API void KOVA_sleep(void) { usleep(1); }
