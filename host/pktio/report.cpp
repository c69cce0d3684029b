// SPDX-License-Identifier: BSD-3-Clause
#include "report.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <signal.h>

#include "console.h"

// Turns the outcome of a command into output and an exit status. Documents start from
// report_document, which copies the one shared context, so the context has to be filled before a
// document is built. A finished run goes through report_emit and a failure through report_failure,
// and both return the status for the caller to pass on instead of ending the process.
report_context &report_ctx()
{
    static report_context ctx;
    return ctx;
}

json_doc report_document()
{
    const report_context &c = report_ctx();
    return json_doc{{"schema", PKTIO_REPORT_SCHEMA},
                    {"command", c.command},
                    {"pktio_version", PIO_VERSION_STRING},
                    {"options", c.options}};
}

int report_emit(const json_doc &doc, void (*print_text)(const json_doc &doc, FILE *out), int status)
{
    console_finish();
    FILE *out = console_report();
    if (report_ctx().json)
        fprintf(out, "%s\n", doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    else
        print_text(doc, out);
    // Buffered text may fail only when flushed, so the flush is tested along with the error flag
    // left by earlier writes.
    if (fflush(out) == 0 && !ferror(out))
        return status;
    // A closed pipe shows up as EPIPE only while SIGPIPE is ignored; otherwise the signal ends the
    // process before this test.
    if (errno == EPIPE)
        return PKTIO_EXIT_SIGNAL_BASE + SIGPIPE; // quietly, as any writer into a closed pipe
    console_message("cannot write the report: %s", strerror(errno));
    return PKTIO_EXIT_FAILED;
}

int report_emit_problems(const json_doc &doc, void (*print_text)(const json_doc &doc, FILE *out),
                         const std::vector<std::string> &problems, int status)
{
    if (problems.empty())
        return report_emit(doc, print_text, status);
    // With --json, report_failure below prints the document with the error added; printing it here
    // too would put two documents on the stream.
    if (!report_ctx().json)
        report_emit(doc, print_text, PKTIO_EXIT_FAILED);
    // The first problem is kept for report_failure, so problems A, B, C come out as B, C, A, and A
    // becomes the document's error.
    for (size_t i = 1; i < problems.size(); i++)
        console_message("%s", problems[i].c_str());
    return report_failure(PKTIO_EXIT_FAILED, problems.front(), &doc);
}

int report_failure(int status, const std::string &message, const json_doc *summary)
{
    console_message("%s", message.c_str());
    if (report_ctx().json) {
        console_finish();
        json_doc doc = report_document();
        if (summary != nullptr)
            for (auto &[k, v] : summary->items())
                doc[k] = v;
        // Set after the summary's keys are copied, so a summary cannot overwrite the error or the
        // status.
        doc["error"] = message;
        doc["status"] = status;
        FILE *out = console_report();
        fprintf(out, "%s\n", doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
        fflush(out);
    }
    return status;
}

int report_usage(const std::string &message)
{
    return report_failure(PKTIO_EXIT_USAGE, message + " (see pktio --help)");
}

int report_status_of(const std::string &stopped_by, int done_status)
{
    if (stopped_by == "SIGINT")
        return PKTIO_EXIT_SIGNAL_BASE + SIGINT;
    if (stopped_by == "SIGTERM")
        return PKTIO_EXIT_SIGNAL_BASE + SIGTERM;
    if (stopped_by == "stdout closed")
        return PKTIO_EXIT_SIGNAL_BASE + SIGPIPE;
    return done_status;
}
