// SPDX-License-Identifier: BSD-3-Clause
#include "run_control.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <new>

#include "console.h"
#include "report.h"

namespace {

sigset_t g_sigs;
pthread_t g_main;

// The recipe of the run, for the exit handler; never freed.
const run_recipe *g_recipe = nullptr;
// starting: dl_io_init may have been called; running: dl_io_run's thread
// was started; reported: the run's report (or failure) is someone's to
// write, and nobody else's.
std::atomic<bool> g_starting{false}, g_running{false}, g_reported{false};

// SIGINT or SIGTERM that came while the run's first steps ran, before its
// signals were blocked (they check the input, may wait for a FIFO's writer,
// load the back end): kept, and raised again once they are blocked, so the
// run stops at once with its summary.
volatile sig_atomic_t g_early_signal = 0;

void note_early_signal(int sig) { g_early_signal = sig; }

// From the moment the options are read: a signal is noted, not fatal. No
// SA_RESTART: a wait for a FIFO's writer ends with EINTR.
void catch_early_signals()
{
    struct sigaction sa {};
    sa.sa_handler = note_early_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM})
        sigaction(sig, &sa, nullptr);
}

void park_for_good()
{
    for (;;)
        pause();
}

[[noreturn]] void run_finish(int status)
{
    g_reported.store(true);
    if (g_recipe->on_finish != nullptr)
        g_recipe->on_finish();
    console_finish();
    if (g_recipe->cleanup != nullptr)
        g_recipe->cleanup();
    fflush(nullptr);
    // Not exit(): no destructor may run under the back end's threads.
    // quick_exit() has them let go of their sockets first, all at once: with
    // 128 workers the kernel alone took seconds to free them at _exit.
    quick_exit(status);
}

// The back end ends the process itself when it cannot go on; see
// run_control.h. Whichever way the process ends, nothing is left behind.
void at_exit()
{
    const run_recipe &r = *g_recipe;
    if (g_running.load()) {
        if (g_reported.exchange(true)) {
            // The main thread is writing the report and ends the process.
            if (!pthread_equal(pthread_self(), g_main))
                park_for_good();
        } else {
            // On the thread that called exit: nothing may be thrown out of
            // an exit handler (it would abort the process).
            try {
                r.failed_while_running();
                console_finish();
                if (r.cleanup != nullptr)
                    r.cleanup();
            } catch (const std::exception &e) {
                fflush(stdout);
                fprintf(stderr, "pktio: the back end ended the run and its report could not be made: %s\n", e.what());
            }
            fflush(nullptr);
            _exit(PKTIO_EXIT_FAILED);
        }
    } else if (g_starting.load() && r.failed_starting != nullptr && !g_reported.exchange(true)) {
        r.failed_starting();
    }
    console_finish(); // the back end's last lines (it may end the process at start-up) reach stderr
    if (r.cleanup != nullptr)
        r.cleanup();
}

void *run_backend(void *arg)
{
    const run_recipe &r = *static_cast<const run_recipe *>(arg);
    if (r.on_backend_thread != nullptr)
        r.on_backend_thread();
    r.be->dl_io_run(); // parks its thread for good; returns only when it refuses to run
    run_notify_failed();
    return nullptr;
}

} // namespace

void run_block_signals()
{
    sigemptyset(&g_sigs);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
        sigaddset(&g_sigs, sig);
    pthread_sigmask(SIG_BLOCK, &g_sigs, nullptr);
    signal(SIGPIPE, SIG_IGN);
    g_main = pthread_self();
}

void run_notify_done() { pthread_kill(g_main, SIGUSR1); }

void run_notify_failed() { pthread_kill(g_main, SIGUSR2); }

std::string run_wait(double seconds)
{
    if (console_report_closed())
        return "stdout closed";
    if (seconds < 0)
        seconds = 0;
    timespec ts{(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
    siginfo_t info;
    int sig = sigtimedwait(&g_sigs, &info, &ts);
    switch (sig) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGUSR1:
        return "end";
    case SIGUSR2:
        return "failed";
    default:
        return console_report_closed() ? "stdout closed" : "";
    }
}

// The run's report, or where no memory is left to make it, a failure that
// says so (status 1): never an abort once the run is done.
static int report_within_memory(const run_recipe &r, const std::string &stopped_by)
{
    try {
        return r.report(stopped_by);
    } catch (const std::bad_alloc &) {
    }
    const char *why = "no memory was left for the run's report";
    try {
        return report_failure(PKTIO_EXIT_FAILED, r.subject + why + " (it ended: " + stopped_by + ")");
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "pktio: %s\n", why);
        fflush(stderr);
        return PKTIO_EXIT_FAILED;
    }
}

int run_recipe_run(const run_recipe &recipe)
{
    catch_early_signals();
    // A step that failed as a signal interrupted it ends as the signal
    // does (its message says what it was doing).
    auto early = [](int status) {
        const int sig = g_early_signal;
        return sig == 0 ? status : report_status_of(sig == SIGINT ? "SIGINT" : "SIGTERM", status);
    };
    if (int status = recipe.check())
        return early(status);
    if (int status = recipe.prepare())
        return early(status);

    const run_recipe &r = *(g_recipe = new run_recipe(recipe));
    run_block_signals();
    for (int sig : {SIGINT, SIGTERM})
        signal(sig, SIG_DFL); // blocked from here on: sigtimedwait takes them
    if (const int sig = g_early_signal)
        pthread_kill(g_main, sig); // pending: the run's wait returns it at once
    atexit(at_exit);
    // A step that fails has reported it: the exit handler adds nothing.
    auto failed = [](int status) {
        g_reported.store(true);
        return status;
    };
    if (int status = r.enter ? r.enter() : 0)
        return failed(status);
    console_start(r.verbosity);
    g_starting.store(true);
    // A start that fails after dl_io_init succeeded leaves the back end's
    // workers running: no destructor may run under them.
    if (int status = r.start())
        run_finish(failed(status));

    g_running.store(true);
    pthread_t runner;
    if (int rc = pthread_create(&runner, nullptr, run_backend, const_cast<run_recipe *>(&r)); rc != 0)
        run_finish(report_failure(PKTIO_EXIT_FAILED,
                                  std::string("cannot start the thread that runs the back end: ") + strerror(rc)));
    pthread_detach(runner);

    const std::string stopped_by = r.watch();
    console_progress("");
    if (stopped_by == "stdout closed")
        run_finish(report_status_of(stopped_by, 0)); // nobody is left to read a report
    if (stopped_by == "failed")
        run_finish(report_failure(PKTIO_EXIT_FAILED,
                                  r.subject + "the back end would not run: " + console_last_backend_line()));
    if (g_reported.exchange(true))
        park_for_good(); // a failure is being reported at exit, and ends the process
    run_finish(report_within_memory(r, stopped_by));
}
