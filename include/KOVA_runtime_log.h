/* The host's runtime log and sleep routine. */
#ifndef KOVA_RUNTIME_LOG_H
#define KOVA_RUNTIME_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Opens a log writing to path, or to stderr when path is NULL or "-".
 * level: records below it are dropped. NULL on failure. */
void *KOVA_create_runtime_log_handle(const char *path, int level);
void KOVA_destroy_runtime_log_handle(void *handle);
/* One record: time, level, module, tag, message, as one line. Returns the
 * number of bytes written, 0 when dropped, -1 on a bad handle. */
int KOVA_handle_runtime_log(void *handle, int level, const char *module, const char *tag,
                            const char *fmt, ...) __attribute__((format(printf, 5, 6)));

/* A short pause (a few microseconds) that yields the CPU. */
void KOVA_sleep(void);

#ifdef __cplusplus
}
#endif

#endif
