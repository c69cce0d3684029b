// SPDX-License-Identifier: BSD-3-Clause
// The fanout program of a device's capture sockets: a classic BPF program
// that the kernel runs on every frame the device receives, on the receiving
// CPU, to choose the socket of the group that gets it. It computes the
// dispatcher's own choice, so that socket k holds exactly the frames whose
// worker w has w mod K = k:
//   - the walk of the reference locator: up to 8 VLAN tags (802.1Q or
//     802.1ad, the one the kernel took off into the frame's metadata
//     included), then IPv4 or IPv6, an MPLS label stack of up to 8 labels
//     (the first nibble behind the bottom label as the IP version), or a
//     PPPoE session carrying IP; the version nibble of the IP header must
//     agree;
//   - the address words as the dispatcher loads them (native little-endian
//     order, so each is byte-swapped here), the larger address by network
//     order in a, the source on a tie;
//   - the seven mixing steps with the dispatch seed as the third word, then
//     the worker count and the socket count as divisors.
// A frame it cannot parse, or one too short for the loads (the kernel ends
// the program with 0 then), goes to socket 0, as the dispatcher gives such
// frames worker 0. The program returns the socket itself (already below K),
// so the group may hold more members than K (the join's sink) without
// changing any frame's socket.
//
// Offsets are from skb->data, which on the receive path the packet taps see
// is the network header (the Ethernet header and a tag the kernel took off
// lie before it); loads at positive offsets also reach bytes held outside the
// skb's linear part. Frames sent by this host out of the device are kept
// from the group (PACKET_FANOUT_FLAG_IGNORE_OUTGOING), bar old kernels where
// libpcap skips them.
#include <linux/filter.h>
#include <string.h>

#include "pio_capture.h"

namespace {

constexpr int MAX_TAGS = 8;
constexpr int MAX_LABELS = 8;

// Scratch words.
enum { M_TAGGED = 0, M_SRC, M_DST, M_A, M_B, M_C, M_T };

// A tiny assembler: conditional jumps reach at most 255 instructions ahead,
// so every conditional jump here is to a label close by; far targets are
// reached through an unconditional jump (32-bit offset).
struct assembler {
    struct sock_filter *out = nullptr;
    int cap = 0;
    int n = 0;
    bool overflow = false;
    static constexpr int MAX_LABEL_IDS = 256;
    static constexpr int MAX_FIXUPS = 512;
    int label_at[MAX_LABEL_IDS] = {};
    struct fixup {
        int insn;
        int label;
        char field; // 't', 'f' or 'k'
    } fixups[MAX_FIXUPS] = {};
    int nfix = 0;
    int nlabels = 0;

    int new_label()
    {
        if (nlabels >= MAX_LABEL_IDS) {
            overflow = true;
            return 0;
        }
        label_at[nlabels] = -1;
        return nlabels++;
    }
    void bind(int label) { label_at[label] = n; }
    int emit(uint16_t code, uint32_t k, uint8_t jt = 0, uint8_t jf = 0)
    {
        if (n >= cap) {
            overflow = true;
            return n;
        }
        out[n] = {code, jt, jf, k};
        return n++;
    }
    void fix(int insn, int label, char field)
    {
        if (nfix >= MAX_FIXUPS) {
            overflow = true;
            return;
        }
        fixups[nfix++] = {insn, label, field};
    }
    // label < 0: the next instruction.
    void jump_if(uint16_t op, uint32_t k, int yes, int no)
    {
        const int at = emit((uint16_t)(BPF_JMP | op | BPF_K), k);
        if (yes >= 0)
            fix(at, yes, 't');
        if (no >= 0)
            fix(at, no, 'f');
    }
    void jump_if_x(uint16_t op, int yes, int no)
    {
        const int at = emit((uint16_t)(BPF_JMP | op | BPF_X), 0);
        if (yes >= 0)
            fix(at, yes, 't');
        if (no >= 0)
            fix(at, no, 'f');
    }
    void jump(int label) { fix(emit(BPF_JMP | BPF_JA, 0), label, 'k'); }
    void ld_abs(uint16_t size, uint32_t off) { emit((uint16_t)(BPF_LD | size | BPF_ABS), off); }
    void ld_ind(uint16_t size, uint32_t off) { emit((uint16_t)(BPF_LD | size | BPF_IND), off); }
    void ld_imm(uint32_t k) { emit(BPF_LD | BPF_IMM, k); }
    void ld_mem(int m) { emit(BPF_LD | BPF_MEM, (uint32_t)m); }
    void ldx_imm(uint32_t k) { emit(BPF_LDX | BPF_IMM, k); }
    void ldx_mem(int m) { emit(BPF_LDX | BPF_MEM, (uint32_t)m); }
    void st(int m) { emit(BPF_ST, (uint32_t)m); }
    void alu(uint16_t op, uint32_t k) { emit((uint16_t)(BPF_ALU | op | BPF_K), k); }
    void alu_x(uint16_t op) { emit((uint16_t)(BPF_ALU | op | BPF_X), 0); }
    void tax() { emit(BPF_MISC | BPF_TAX, 0); }
    void txa() { emit(BPF_MISC | BPF_TXA, 0); }
    void ret_a() { emit(BPF_RET | BPF_A, 0); }
    void ret_k(uint32_t k) { emit(BPF_RET | BPF_K, k); }

    // Resolves the jumps; false if any is out of reach or a label unbound.
    bool finish()
    {
        if (overflow)
            return false;
        for (int i = 0; i < nfix; i++) {
            const fixup &f = fixups[i];
            const int to = label_at[f.label];
            const int dist = to - (f.insn + 1);
            if (to < 0 || dist < 0)
                return false;
            if (f.field == 'k')
                out[f.insn].k = (uint32_t)dist;
            else if (dist > 255)
                return false;
            else if (f.field == 't')
                out[f.insn].jt = (uint8_t)dist;
            else
                out[f.insn].jf = (uint8_t)dist;
        }
        return true;
    }
};

// A = the word in scratch m, byte-swapped (the native load of the bytes
// that a BPF word load read in network order).
void byte_swapped(assembler &as, int m)
{
    as.ld_mem(m);
    as.alu(BPF_RSH, 24);
    as.st(M_T);
    as.ld_mem(m);
    as.alu(BPF_RSH, 8);
    as.alu(BPF_AND, 0xff00);
    as.ldx_mem(M_T);
    as.alu_x(BPF_OR);
    as.st(M_T);
    as.ld_mem(m);
    as.alu(BPF_LSH, 8);
    as.alu(BPF_AND, 0xff0000);
    as.ldx_mem(M_T);
    as.alu_x(BPF_OR);
    as.st(M_T);
    as.ld_mem(m);
    as.alu(BPF_LSH, 24);
    as.ldx_mem(M_T);
    as.alu_x(BPF_OR);
}

// One mixing step: M[x] = (M[x] ^ M[y]) - rol(M[y], r).
void mix_step(assembler &as, int x, int y, uint32_t r)
{
    as.ld_mem(y);
    as.alu(BPF_LSH, r);
    as.st(M_T);
    as.ld_mem(y);
    as.alu(BPF_RSH, 32 - r);
    as.ldx_mem(M_T);
    as.alu_x(BPF_OR);
    as.st(M_T); // rol(y, r)
    as.ld_mem(x);
    as.ldx_mem(y);
    as.alu_x(BPF_XOR);
    as.ldx_mem(M_T);
    as.alu_x(BPF_SUB);
    as.st(x);
}

// The IP header of this version at X into M_SRC and M_DST (the words at
// src and dst), or to socket 0 if its version nibble says otherwise.
void addresses(assembler &as, uint32_t version, uint32_t src, uint32_t dst, int fail)
{
    const int ok = as.new_label();
    as.ld_ind(BPF_B, 0);
    as.alu(BPF_RSH, 4);
    as.jump_if(BPF_JEQ, version, ok, -1);
    as.jump(fail);
    as.bind(ok);
    as.ld_ind(BPF_W, src);
    as.st(M_SRC);
    as.ld_ind(BPF_W, dst);
    as.st(M_DST);
}

// A holds an EtherType that is not a tag, and what it announces starts at
// off: X = off, then on to the header's walk, or to socket 0.
void announced_header(assembler &as, uint32_t off, int fail, int ipv4, int ipv6, int mpls, int pppoe)
{
    as.ldx_imm(off);
    const int not4 = as.new_label(), not6 = as.new_label(), labels = as.new_label(), not_mpls = as.new_label(),
              session = as.new_label();
    as.jump_if(BPF_JEQ, 0x0800, -1, not4);
    as.jump(ipv4);
    as.bind(not4);
    as.jump_if(BPF_JEQ, 0x86dd, -1, not6);
    as.jump(ipv6);
    as.bind(not6);
    as.jump_if(BPF_JEQ, 0x8847, labels, -1);
    as.jump_if(BPF_JEQ, 0x8848, labels, not_mpls);
    as.bind(labels);
    as.jump(mpls);
    as.bind(not_mpls);
    as.jump_if(BPF_JEQ, 0x8864, session, -1);
    as.jump(fail);
    as.bind(session);
    as.jump(pppoe);
}

} // namespace

int pio_fanout_program(struct sock_filter *out, int cap, uint32_t seed, int workers, int sockets, int members)
{
    // workers and sockets 0: the mix itself, for the kernel's modulo, or
    // modulo the group's members that are ready.
    const bool raw = workers == 0 && sockets == 0;
    if (out == nullptr || (!raw && (workers < 1 || workers > PIO_MAX_WORKERS || sockets < 1)) ||
        (members != 0 && !raw) || members < 0)
        return -1;
    assembler as;
    as.out = out;
    as.cap = cap;
    const int fail = as.new_label(), ipv4 = as.new_label(), ipv6 = as.new_label(), mpls = as.new_label(),
              pppoe = as.new_label(), hash = as.new_label();

    as.ld_abs(BPF_W, (uint32_t)(SKF_AD_OFF + SKF_AD_VLAN_TAG_PRESENT));
    as.st(M_TAGGED);
    as.ld_abs(BPF_H, (uint32_t)(SKF_AD_OFF + SKF_AD_PROTOCOL));
    // The tags left in the frame, one step each (the program runs forward
    // only): at step i the type in A follows i tags, so what it announces
    // starts at 4 i. The i-th tag left in the frame is the (i + 1)-th of the
    // frame where the kernel took one off.
    for (int i = 0; i <= MAX_TAGS; i++) {
        const int tag = as.new_label(), other = as.new_label(), next = as.new_label();
        as.jump_if(BPF_JEQ, 0x8100, tag, -1);
        as.jump_if(BPF_JEQ, 0x88a8, tag, other);
        as.bind(tag);
        if (i == MAX_TAGS) {
            as.jump(fail);
        } else {
            if (i == MAX_TAGS - 1) {
                // An eighth tag left in the frame is a ninth if one was taken off.
                const int room = as.new_label();
                as.ld_mem(M_TAGGED);
                as.jump_if(BPF_JEQ, 0, room, -1);
                as.jump(fail);
                as.bind(room);
            }
            as.ld_abs(BPF_H, (uint32_t)(4 * i + 2));
            as.jump(next);
        }
        as.bind(other);
        announced_header(as, (uint32_t)(4 * i), fail, ipv4, ipv6, mpls, pppoe);
        as.bind(next);
    }

    // MPLS at X: the bottom label (its S bit) within 8 labels; the IP header
    // behind it, its version from its first nibble.
    as.bind(mpls);
    {
        const int behind = as.new_label();
        for (int n = 0; n < MAX_LABELS; n++) {
            const int bottom = as.new_label(), more = as.new_label();
            as.ld_ind(BPF_B, (uint32_t)(4 * n + 2));
            as.jump_if(BPF_JSET, 1, bottom, more);
            as.bind(bottom);
            as.txa();
            as.alu(BPF_ADD, (uint32_t)(4 * (n + 1)));
            as.tax();
            as.jump(behind);
            as.bind(more);
        }
        as.jump(fail);
        as.bind(behind);
        const int not4 = as.new_label(), is6 = as.new_label();
        as.ld_ind(BPF_B, 0);
        as.alu(BPF_RSH, 4);
        as.jump_if(BPF_JEQ, 4, -1, not4);
        as.jump(ipv4);
        as.bind(not4);
        as.jump_if(BPF_JEQ, 6, is6, -1);
        as.jump(fail);
        as.bind(is6);
        as.jump(ipv6);
    }

    // A PPPoE session header at X (version 1, type 1, code 0) and the PPP
    // protocol of IP behind it.
    as.bind(pppoe);
    {
        const int vt = as.new_label(), code = as.new_label(), v4 = as.new_label(), not4 = as.new_label(),
                  v6 = as.new_label();
        as.ld_ind(BPF_B, 0);
        as.jump_if(BPF_JEQ, 0x11, vt, -1);
        as.jump(fail);
        as.bind(vt);
        as.ld_ind(BPF_B, 1);
        as.jump_if(BPF_JEQ, 0, code, -1);
        as.jump(fail);
        as.bind(code);
        as.ld_ind(BPF_H, 6);
        as.jump_if(BPF_JEQ, 0x0021, v4, not4);
        as.bind(v4);
        as.txa();
        as.alu(BPF_ADD, 8);
        as.tax();
        as.jump(ipv4);
        as.bind(not4);
        as.jump_if(BPF_JEQ, 0x0057, v6, -1);
        as.jump(fail);
        as.bind(v6);
        as.txa();
        as.alu(BPF_ADD, 8);
        as.tax();
        as.jump(ipv6);
    }

    // The IP header at X, its version checked; the address words as the
    // dispatcher takes them, in network order for the comparison.
    as.bind(ipv4);
    addresses(as, 4, 12, 16, fail);
    as.jump(hash);
    as.bind(ipv6);
    addresses(as, 6, 20, 36, fail);

    as.bind(hash);
    {
        // a: the larger address by its bytes, the source on a tie.
        const int src_first = as.new_label(), ordered = as.new_label();
        as.ld_mem(M_SRC);
        as.ldx_mem(M_DST);
        as.jump_if_x(BPF_JGE, src_first, -1);
        as.ld_mem(M_DST);
        as.st(M_A);
        as.ld_mem(M_SRC);
        as.st(M_B);
        as.jump(ordered);
        as.bind(src_first);
        as.st(M_A);
        as.txa();
        as.st(M_B);
        as.bind(ordered);
        byte_swapped(as, M_A);
        as.st(M_A);
        byte_swapped(as, M_B);
        as.st(M_B);
        as.ld_imm(seed);
        as.st(M_C);
        mix_step(as, M_C, M_B, 14);
        mix_step(as, M_A, M_C, 11);
        mix_step(as, M_B, M_A, 25);
        mix_step(as, M_C, M_B, 16);
        mix_step(as, M_A, M_C, 4);
        mix_step(as, M_B, M_A, 14);
        mix_step(as, M_C, M_B, 24);
        as.ld_mem(M_C);
        if (!raw) {
            if (workers > 1)
                as.alu(BPF_MOD, (uint32_t)workers);
            else
                as.ld_imm(0);
            if (sockets > 1)
                as.alu(BPF_MOD, (uint32_t)sockets);
            else
                as.ld_imm(0);
        } else if (members > 1) {
            as.alu(BPF_MOD, (uint32_t)members);
        } else if (members == 1) {
            as.ld_imm(0);
        }
        as.ret_a();
    }
    as.bind(fail);
    as.ret_k(0);
    return as.finish() ? as.n : -1;
}
