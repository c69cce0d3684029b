// SPDX-License-Identifier: BSD-3-Clause
/**
 * @file KOVA_runtime_log.h
 * @brief The host's runtime log and sleep routine.
 *
 * The back end calls KOVA_handle_runtime_log() (segmentation failures) and
 * KOVA_sleep(); the handle functions are the reference kit's own.
 */
#ifndef KOVA_RUNTIME_LOG_H
#define KOVA_RUNTIME_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief Opens a runtime log (reference kit), for ::g_vorn_log_handle.
 * @param path  the file to append to; NULL or "-" for standard error
 * @param level records below this level are dropped
 * @return the handle; NULL on failure
 */
void *KOVA_create_runtime_log_handle(const char *path, int level);
/**
 * @brief Closes a runtime log (reference kit).
 * @param handle a handle, or NULL
 */
void KOVA_destroy_runtime_log_handle(void *handle);
/**
 * @brief Writes one record: time, level, module, tag and message, as one line.
 *
 * The back end calls it from the sending thread, only when
 * ::g_vorn_log_level is 30 or less, with ::g_vorn_log_handle, level 30,
 * module "vorn" and tag "sendpacket"; it does not use the result.
 * @param handle the log
 * @param level  the record's level
 * @param module the module name
 * @param tag    the tag
 * @param fmt    a printf format, followed by its arguments
 * @return the number of bytes written, 0 when dropped, -1 on a bad handle
 *         (reference kit)
 */
int KOVA_handle_runtime_log(void *handle, int level, const char *module, const char *tag,
                            const char *fmt, ...) __attribute__((format(printf, 5, 6)));

/**
 * @brief A short pause that yields the CPU (a few microseconds in the
 * reference kit). Called on a capture thread between attempts to queue an
 * element in a full queue.
 */
void KOVA_sleep(void);

#ifdef __cplusplus
}
#endif

#endif
