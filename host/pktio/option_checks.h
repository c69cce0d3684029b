// SPDX-License-Identifier: BSD-3-Clause
// Checks of numeric options that say what is wrong in the option's own
// words, as tcpdump says "invalid packet count 0", rather than a range of
// 309 digits.
#ifndef PKTIO_OPTION_CHECKS_H
#define PKTIO_OPTION_CHECKS_H

#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>

#include <cmath>
#include <string>

// A whole number from lo to hi; what: the value's name ("worker count").
inline CLI::Validator whole_number_in(long lo, long hi, const std::string &what)
{
    const std::string range =
        hi == LONG_MAX ? std::to_string(lo) + " or more" : std::to_string(lo) + " to " + std::to_string(hi);
    return CLI::Validator(
        [=](std::string &v) -> std::string {
            char *end = nullptr;
            errno = 0;
            const long n = strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || errno != 0 || n < lo || n > hi)
                return "invalid " + what + " '" + v + "' (a whole number, " + range + ")";
            return {};
        },
        range);
}

// A number greater than 0 (a rate, a duration, a count); whole: no fraction.
inline CLI::Validator number_above_zero(const std::string &what, bool whole = false)
{
    return CLI::Validator(
        [=](std::string &v) -> std::string {
            char *end = nullptr;
            errno = 0;
            const double x = strtod(v.c_str(), &end);
            if (v.empty() || *end != '\0' || errno != 0 || !std::isfinite(x) || x <= 0 ||
                (whole && x != std::floor(x)))
                return "invalid " + what + " '" + v + "' (" + (whole ? "a whole number" : "a number") +
                       " greater than 0)";
            return {};
        },
        whole ? "> 0, whole" : "> 0");
}

#endif
