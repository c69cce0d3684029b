// SPDX-License-Identifier: BSD-3-Clause
// Feeding the intake by hand, as a capture thread would: the record of the
// first capture thread of a direction, set up from the settings as they are
// now (a replay's or a live capture's), and its mode's handler and flush.
#ifndef TESTS_SUPPORT_INTAKE_FEED_H
#define TESTS_SUPPORT_INTAKE_FEED_H

#include "pcap_module.h"

inline pio_capture_t *intake_record(unsigned char dir)
{
    dir &= 1;
    pio_capture_plan_t plan = {};
    pio_plan_from_settings(&plan);
    pio_capture_t *c = &pio_captures[dir];
    pio_capture_setup(c, &plan, dir, 0, *pio_direction(dir).handle);
    return c;
}

inline bool intake_replays() { return g_pcap_cap_mode == CAP_MODEL_PCAP_DUMPFILE; }

// One frame through the handler of the mode the settings choose.
inline void intake_frame(unsigned char dir, const struct pcap_pkthdr *hdr, const u_char *data)
{
    u_char *user = reinterpret_cast<u_char *>(intake_record(dir));
    if (intake_replays())
        pio_replay_frame(user, hdr, data);
    else
        pio_live_frame(user, hdr, data);
}

// Everything staged for the direction's first capture thread, handed over.
inline void intake_flush(unsigned char dir)
{
    pio_capture_t *c = intake_record(dir);
    if (intake_replays())
        pio_replay_flush(c);
    else
        pio_live_flush(c);
}

#endif
