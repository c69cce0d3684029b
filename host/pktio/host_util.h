// Small pieces that several pktio commands share.
#ifndef PKTIO_HOST_UTIL_H
#define PKTIO_HOST_UTIL_H

#include <stdio.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The back end opens a packet socket for every worker, in every topology.
// Returns false with a message naming the fix when this process may not.
bool check_raw_socket_capability(std::string &err);

// Descriptors 0, 1 and 2 that were closed are opened on /dev/null, so that
// no file pktio opens later takes their place (and gets its report or the
// back end's console lines). Called first thing in main.
void ensure_standard_descriptors();

// With --json the document is the only thing on standard output: the back
// end's console lines are moved to standard error, and the returned stream
// writes to the original standard output.
FILE *json_output_stream();

// The JSON text of doc. User-given text (file and device names, filters)
// may hold any bytes: what is not valid UTF-8 is replaced, never thrown on.
std::string json_text(const nlohmann::ordered_json &doc);

// Marks a summary as a failure report: the error in one line and the status
// go into the document, and the error and each further problem (files left
// incomplete) become a line of their own on stderr.
void report_failure(nlohmann::ordered_json &doc, const std::string &error, int status,
                    const std::vector<std::string> &more);

// The longest filter the back end keeps (its setting holds 1023 characters).
constexpr size_t FILTER_MAX = 1023;

// The one filter check: expr (for the option named what) must fit the back
// end's setting and compile for the link type it will run on. Refused at
// once when too long, before any compile. False with a one-line reason.
bool check_filter(const std::string &expr, const char *what, int linktype, std::string &err);

// The link type and snapshot length of a live device, read from a handle
// opened for the moment. False (and err) when it cannot be opened.
bool device_link_type(const std::string &dev, int &linktype, std::string &err);

// A name for a link type, for messages ("EN10MB", "RAW", ...).
std::string link_type_name(int linktype);

// Warns on stderr when frames of this link type are not Ethernet frames:
// the back end's dispatcher and the host's locator read every frame as one.
void warn_if_not_ethernet(const std::string &source, int linktype);

// Busy for us microseconds: stands in for the analysis a real host does.
void spend_us(int us);

// Number of CPUs this process may use.
int usable_cpus();

#endif
