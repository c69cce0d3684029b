// SPDX-License-Identifier: BSD-3-Clause
// How the back end reads its environment settings' values: one rule for
// the back end's parser (packet_io/env_settings.cpp) and for pktio, which
// shows what the back end will make of them (pktio info) without a second
// reading of its own. Header-only: the back end exports nothing more.
#ifndef PIO_ENV_RULES_H
#define PIO_ENV_RULES_H

#include <strings.h>

// A switch: 1, on, true, yes turn it on; 0, off, false, no off (any case).
inline bool pio_env_parse_switch(const char *text, int *value)
{
    static const char *const on[] = {"1", "on", "true", "yes"};
    static const char *const off[] = {"0", "off", "false", "no"};
    for (const char *w : on)
        if (strcasecmp(text, w) == 0)
            return *value = 1, true;
    for (const char *w : off)
        if (strcasecmp(text, w) == 0)
            return *value = 0, true;
    return false;
}

// A number: decimal digits alone, no sign, space or leading zero, from lo
// to hi.
inline bool pio_env_parse_number(const char *text, int lo, int hi, int *value)
{
    if (text[0] < '1' || text[0] > '9')
        return false;
    long n = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10 + (*p - '0');
        if (n > hi)
            return false;
    }
    if (n < lo)
        return false;
    *value = (int)n;
    return true;
}

// Set to nothing is not set.
inline bool pio_env_is_set(const char *text) { return text != nullptr && text[0] != '\0'; }

#endif
