// SPDX-License-Identifier: BSD-3-Clause
#include "run_control.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include "console.h"

namespace {

sigset_t g_sigs;
pthread_t g_main;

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
