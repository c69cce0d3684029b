// SPDX-License-Identifier: BSD-3-Clause
// Replay progress: accounts the bytes of the capture file that the capture
// thread has consumed and, every PKTps + 1 frames, reports the percentage, a
// bar and a guess of the time left, on the console and in a small file.
// Only the single capture thread of a replay gets here, so nothing is locked.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pio_capture.h"

constinit const char *dumpfile_name = nullptr;
constinit uint64_t dumpfile_total_size = 0;
constinit uint64_t dumpfile_read_size = 0;
constinit uint64_t dump_times = 0;
constinit const uint64_t PKTps = 500000;
constinit char process_bar[100][101] = {};
constinit struct timeval __last_time = {0, 0};
constinit uint64_t __last_read_size = 0;

static int progress_gettimeofday(struct timeval *tv) { return gettimeofday(tv, nullptr); }
constinit pio_clock_fn pio_progress_clock = progress_gettimeofday;

static const char PROGRESS_FILE[] = "./read_dumpfile_progress.log";
// Every frame is accounted with 24 bytes of record overhead.
constexpr int64_t FRAME_OVERHEAD = 24;
constexpr double LONG_FORM_MAX_PERCENT = 99.0;
constexpr double LONG_FORM_MIN_RATE = 100000.0;
constexpr uint64_t LONG_FORM_MIN_LEFT = 100000;

uint64_t __get_file_length(const char *file_name)
{
    struct stat st;
    if (file_name == nullptr || stat(file_name, &st) != 0)
        return 0;
    return (uint64_t)st.st_size;
}

PIO_EXPORT int process_bar_prt_init(void)
{
    dumpfile_total_size = __get_file_length(dumpfile_name);
    for (int i = 0; i < 100; i++) {
        for (int j = 0; j < 100; j++)
            process_bar[i][j] = j <= i ? '>' : '.';
        process_bar[i][100] = '\0';
    }
    return 0;
}

PIO_EXPORT void process_bar_prt_all(void)
{
    for (int i = 0; i < 100; i++)
        pio_message(PIO_MSG_AS_IS, "%s\n", process_bar[i]);
}

double process_bar_calc_byte_per_sec(void)
{
    struct timeval now;
    if (__last_time.tv_sec == 0)
        pio_progress_clock(&__last_time);
    pio_progress_clock(&now);
    double elapsed_ms = ((double)now.tv_usec / 1000 + (double)now.tv_sec * 1000) -
                        ((double)__last_time.tv_usec / 1000 + (double)__last_time.tv_sec * 1000);
    double rate = 0;
    if (elapsed_ms > 0)
        rate = (double)(dumpfile_read_size - __last_read_size) / elapsed_ms * 1000;
    __last_read_size = dumpfile_read_size;
    __last_time = now;
    return rate;
}

double process_bar_calc_byte_per_sec_average(void) { return process_bar_calc_byte_per_sec(); }

// The progress file, emptied, or NULL. The replay often runs as root in a
// directory that others can write: a link planted under the name is not
// followed, and a FIFO or device is neither waited on nor written.
static FILE *open_progress_file(void)
{
    int fd = open(PROGRESS_FILE, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0) {
        close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, "w");
    if (f == nullptr)
        close(fd);
    return f;
}

// The report's second line, with the time left or without it (string
// literals, so that the compiler checks their arguments).
#define PROGRESS_TIMED                                                                                           \
    "dumpfile-progress: \033[41m%0.2f%% \033[0m, I guess, process dumpfile over need time almost: \033[41m %0.1fsec  " \
    "\033[0m \n"
#define PROGRESS_PLAIN "dumpfile-progress: \033[41m%0.2f%% \033[0m\n"

static void progress_report(void)
{
    FILE *f = open_progress_file();

    double percent = 100;
    if (dumpfile_read_size < dumpfile_total_size)
        percent = (double)dumpfile_read_size / (double)dumpfile_total_size * 100;
    double rate = process_bar_calc_byte_per_sec_average();
    uint64_t left = dumpfile_total_size - dumpfile_read_size;

    if (percent < LONG_FORM_MAX_PERCENT && rate > LONG_FORM_MIN_RATE && left > LONG_FORM_MIN_LEFT) {
        double seconds = (double)left / rate;
        const char *row = process_bar[(int)percent];
        pio_message(PIO_MSG_AS_IS, "dumpfile-progress: %s\n", row);
        pio_message(PIO_MSG_AS_IS, PROGRESS_TIMED, percent, seconds);
        if (f != nullptr) {
            fprintf(f, "dumpfile-progress: %s\n", row);
            fprintf(f, PROGRESS_TIMED, percent, seconds);
        }
    } else {
        pio_message(PIO_MSG_AS_IS, PROGRESS_PLAIN, percent);
        if (f != nullptr)
            fprintf(f, PROGRESS_PLAIN, percent);
    }
    if (f != nullptr)
        fclose(f);
}

void process_bar_print(int len)
{
    if (g_pcap_cap_mode != CAP_MODEL_PCAP_DUMPFILE)
        return;
    dumpfile_read_size += (uint64_t)((int64_t)len + FRAME_OVERHEAD);
    // Compared before this frame is counted: the first report comes with
    // frame PKTps + 2, each later one PKTps + 1 frames after the last.
    if (dump_times > PKTps) {
        progress_report();
        dump_times = 0;
    }
    dump_times++;
}
