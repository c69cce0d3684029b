// SPDX-License-Identifier: BSD-3-Clause
#include "console.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

std::mutex g_mutex; // guards standard error and everything below
FILE *g_report = nullptr;
int g_report_fd = STDOUT_FILENO; // whose reader going away ends the run
bool g_report_on_stderr = false;
// Opened at the start, while descriptors can still be had: at the end it
// takes standard output's place, so that the pipe's last writer goes away
// even when the back end has used up every descriptor (it ends the process
// itself then, and an open at that point would fail).
int g_null_fd = -1;
bool g_started = false, g_finished = false;
// 0 quiet (-q), 1 the default, 2 verbose (-v).
int g_verbosity = 1;
bool g_stderr_tty = false;
bool g_hold_errors = false;
std::vector<std::string> g_held; // [Error] lines kept while held
// A line pktio writes into the pipe behind the back end's: once the reader
// has seen it, every line printed before it has been handled.
const char SYNC_MARK[] = "\001pktio-sync ";
unsigned g_sync_sent = 0, g_sync_seen = 0;
std::condition_variable g_synced_cv;
std::string g_progress; // the line shown now, empty when none
std::string g_last_backend_line;
std::vector<std::string> g_device_lines; // the back end's "[Info]device '...'" lines
std::atomic<bool> g_lines_lost_to_memory{false};
std::thread *g_reader = nullptr; // never destroyed: the process may end from any thread

// Removes ESC [ ... final-byte sequences (colours, erase-line).
std::string strip_escapes(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\033' && i + 1 < s.size() && s[i + 1] == '[') {
            i += 2;
            while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7e))
                i++;
            continue;
        }
        out += s[i];
    }
    return out;
}

bool starts_with(const std::string &s, const char *p) { return s.compare(0, strlen(p), p) == 0; }

// The back end's line for a capture error, before libpcap's reason.
constexpr const char CAPTURE_ERROR[] = "pcap err, ";

// With the mutex held: writes a line above the progress line.
void write_line_locked(const std::string &line)
{
    std::string out;
    if (!g_progress.empty())
        out = "\r\033[K";
    out += line;
    out += '\n';
    if (!g_progress.empty())
        out += g_progress;
    fputs(out.c_str(), stderr);
    fflush(stderr);
}

void backend_line(const std::string &raw)
{
    const std::string plain = strip_escapes(raw);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (starts_with(plain, SYNC_MARK)) {
        g_sync_seen = (unsigned)strtoul(plain.c_str() + strlen(SYNC_MARK), nullptr, 10);
        g_synced_cv.notify_all();
        return;
    }
    if (!plain.empty())
        g_last_backend_line = plain;
    if (starts_with(plain, "[Info]device '"))
        g_device_lines.push_back(plain.substr(6));
    if (g_hold_errors && starts_with(plain, "[Error]")) {
        g_held.push_back(plain.substr(7));
        return;
    }
    const bool progress = starts_with(plain, "dumpfile-progress:");
    // pktio's progress line says the same, with the rate; the back end's
    // own lines stay in its progress file. Its notices (a line per worker at
    // the end) are for -v; so is its "pcap err" line, which pktio's own
    // message quotes. Everything else it prints (its errors) always shows.
    if (progress && (g_verbosity < 2 || g_stderr_tty))
        return;
    if (g_verbosity < 2 && (starts_with(plain, "[Info]") || starts_with(plain, "[Notice]") ||
                            starts_with(plain, CAPTURE_ERROR)))
        return;
    write_line_locked(g_stderr_tty ? raw : plain);
}

void read_backend_output(int fd)
{
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        bool appended = false;
        try {
            pending.append(buf, (size_t)n);
            appended = true;
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                backend_line(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        } catch (const std::bad_alloc &) {
            // Out of memory (the back end may be saying so): its bytes go on
            // as they came, unsorted, rather than this thread ending the
            // process or leaving the back end's writes to fill the pipe.
            g_lines_lost_to_memory.store(true);
            fwrite(pending.data(), 1, pending.size(), stderr);
            if (!appended)
                fwrite(buf, 1, (size_t)n, stderr);
            fflush(stderr);
            pending.clear();
        }
    }
    if (!pending.empty())
        backend_line(pending);
    close(fd);
}

} // namespace

void console_start(int verbosity)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_started)
        return;
    g_verbosity = verbosity;
    g_stderr_tty = isatty(STDERR_FILENO) != 0;
    fflush(stdout);
    g_null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int p[2];
    int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0 || pipe2(p, O_CLOEXEC) != 0) {
        if (saved >= 0)
            close(saved);
        // Nothing to separate with: the back end's lines go to standard
        // error directly, still keeping the report clean.
        g_report = g_report_on_stderr ? stderr : fdopen(dup(STDOUT_FILENO), "w");
        dup2(STDERR_FILENO, STDOUT_FILENO);
        g_started = true;
        return;
    }
    if (g_report_on_stderr) {
        close(saved);
        g_report = stderr;
    } else {
        g_report_fd = saved;
        g_report = fdopen(saved, "w");
    }
    dup2(p[1], STDOUT_FILENO);
    close(p[1]);
    // The back end's lines reach standard error as they are printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g_reader = new std::thread(read_backend_output, p[0]);
    g_started = true;
    // The back end may end the process itself: its last lines still reach
    // standard error.
    atexit(console_finish);
}

FILE *console_report() { return g_report != nullptr ? g_report : g_report_on_stderr ? stderr : stdout; }

void console_report_on_stderr(int watch_fd)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_report_on_stderr = true;
    g_report_fd = watch_fd;
}

void console_message(const char *fmt, ...)
{
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(g_mutex);
    write_line_locked(std::string("pktio: ") + buf);
}

bool console_progress_enabled() { return g_stderr_tty && g_verbosity > 0; }

void console_progress(const std::string &text)
{
    if (!console_progress_enabled())
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_progress = text.empty() ? std::string() : "\r" + text + "\033[K";
    fputs(text.empty() ? "\r\033[K" : g_progress.c_str(), stderr);
    fflush(stderr);
}

void console_finish()
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (!g_started || g_finished)
            return;
        g_finished = true;
    }
    fflush(stdout);
    // Standard output now points at /dev/null: the pipe's last writer is
    // gone and the reader drains it to the end. Without /dev/null, closing
    // standard output does the same.
    if (g_null_fd < 0 || dup2(g_null_fd, STDOUT_FILENO) < 0)
        close(STDOUT_FILENO);
    if (g_reader != nullptr && g_reader->joinable() && g_reader->get_id() != std::this_thread::get_id())
        g_reader->join();
    std::lock_guard<std::mutex> lock(g_mutex);
    // Errors held for a message of pktio's that never came (the back end
    // ended the process first) are shown now.
    for (const auto &l : g_held)
        write_line_locked("[Error]" + l);
    g_held.clear();
    if (!g_progress.empty()) {
        fputs("\r\033[K", stderr);
        g_progress.clear();
    }
    fflush(stderr);
}

bool console_report_closed()
{
    struct pollfd p = {g_report_fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

void console_sync()
{
    std::unique_lock<std::mutex> lock(g_mutex);
    if (!g_started || g_finished || g_reader == nullptr)
        return;
    const unsigned seq = ++g_sync_sent;
    lock.unlock();
    printf("%s%u\n", SYNC_MARK, seq);
    fflush(stdout);
    lock.lock();
    g_synced_cv.wait_for(lock, std::chrono::seconds(2), [seq] { return g_sync_seen >= seq; });
}

void console_hold_errors()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hold_errors = true;
}

std::string console_take_errors()
{
    console_sync();
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string all;
    for (const auto &l : g_held)
        all += (all.empty() ? "" : "; ") + l;
    g_held.clear();
    return all;
}

void console_release_errors()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_hold_errors = false;
    for (const auto &l : g_held)
        write_line_locked("[Error]" + l);
    g_held.clear();
}

std::string console_last_backend_line()
{
    console_sync();
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_last_backend_line;
}

bool console_lines_lost_to_memory() { return g_lines_lost_to_memory.load(); }

std::vector<std::string> console_backend_device_lines()
{
    console_sync();
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_device_lines;
}
std::string console_backend_capture_error()
{
    const std::string line = console_last_backend_line();
    return starts_with(line, CAPTURE_ERROR) ? line.substr(strlen(CAPTURE_ERROR)) : "";
}
