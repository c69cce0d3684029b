// SPDX-License-Identifier: BSD-3-Clause
// Fuzz target: the host's layer locator on a frame of arbitrary bytes, given
// its captured length. Input: a selector byte, a spare byte (an arbitrary
// layer number), then the frame, in a heap block of exactly its size.
// The result must be NULL or point inside the frame at a header of the
// version asked for, behind what names it; the locator must read nothing
// beyond the frame.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_main.h"
#include "net/kova_net.h"
#include "stream_inc/stream_base.h"

namespace {

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "fuzz_locator: %s\n", what);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t sel = data[0], spare = data[1];
    data += 2;
    size -= 2;
    if (size > (1u << 20))
        return 0;
    uint8_t *frame = static_cast<uint8_t *>(malloc(size ? size : 1));
    memcpy(frame, data, size);

    // Mostly what the dispatcher asks (from MAC to IPv4 or IPv6), sometimes
    // an arbitrary pair of layers.
    static const int targets[] = {__ADDR_TYPE_IP_PAIR_V4, __ADDR_TYPE_IP_PAIR_V6, ADDR_TYPE_MAC, -1};
    const int from = (sel & 0x10) ? (int)(int8_t)spare : ADDR_TYPE_MAC;
    int to = targets[sel & 3];
    if (to == -1)
        to = (int)(int8_t)spare;

    const auto *hdr = static_cast<const uint8_t *>(KOVA_net_jump_to_layer_len(frame, (int)size, from, to));
    if (hdr != nullptr) {
        if (from == to) {
            if (hdr != frame)
                fail("same layer must give the frame itself");
        } else {
            if (hdr < frame || hdr >= frame + size)
                fail("header outside the captured bytes");
            if (from != ADDR_TYPE_MAC)
                fail("header found from a layer other than MAC");
            const int want = to == __ADDR_TYPE_IP_PAIR_V4 ? 4 : to == __ADDR_TYPE_IP_PAIR_V6 ? 6 : -1;
            if (want < 0)
                fail("header found for a layer it cannot locate");
            if ((*hdr >> 4) != want)
                fail("header of the wrong IP version");
            // What stands in front of the header names that version: its
            // EtherType, or the PPP protocol of a PPPoE session, or else it is
            // the bottom entry of an MPLS label stack.
            if (hdr - frame < 14)
                fail("header inside the Ethernet header");
            const unsigned type = (unsigned)(hdr[-2] << 8 | hdr[-1]);
            const bool ethertype = type == (want == 4 ? 0x0800u : 0x86ddu);
            const bool pppoe = type == (want == 4 ? 0x0021u : 0x0057u) && hdr[-8] == 0x11 && hdr[-7] == 0;
            const bool mpls_bottom = (hdr[-2] & 0x01) != 0;
            if (!ethertype && !pppoe && !mpls_bottom)
                fail("header behind neither its EtherType, a PPPoE session nor an MPLS label stack");
        }
    }
    // A negative length is nothing captured.
    if (KOVA_net_jump_to_layer_len(frame, -(int)(size % 64) - 1, ADDR_TYPE_MAC, __ADDR_TYPE_IP_PAIR_V4) != nullptr)
        fail("header found in a negative length");
    free(frame);
    return 0;
}
