// SPDX-License-Identifier: BSD-3-Clause
// Every interleaving of the wake chain for small sizes: a capture thread
// hands one element to each of its workers per read and wakes them through
// the chain (signal the first that sleeps, hand the others on); each worker
// runs the loop of __pcap_work_thread step by step: its take under the lock,
// its look at the chain before it sleeps, its wait, its serving of the chain
// (a look under each worker's lock, then the signal after the unlock). The
// steps are the product's critical sections, the "wake due" is the product's
// own predicate. Signals are lost when nobody waits; a worker may also wake
// spuriously (once). With no timer to help (the capture thread's own serving
// after its bound is left out), every run must end with every element taken
// and the chain empty: no worker asleep on elements that nobody will wake.
#include <gtest/gtest.h>

#include <stdint.h>

#include <array>
#include <deque>
#include <utility>
#include <string>
#include <unordered_set>
#include <vector>

#include "pcap_module.h"

namespace {

constexpr int MAX_W = 3;
constexpr int NOBODY = -1;
constexpr int CAPTURE = MAX_W; // the capture thread's id as a lock owner

// The two rules whose absence the model must find.
struct rules {
    bool look_before_sleep = true;  // a worker looks at the chain under its lock before it waits
    bool signal_head_locked = true; // the capture thread signals the head with the head's lock held
};

enum wpc : uint8_t {
    W_TOP,        // about to lock for a take
    W_LOOK,       // holds its lock: takes, or looks at the chain
    W_PRE_WAIT,   // holds its lock, found nothing: enters the wait
    W_WAITING,    // in pthread_cond_wait
    W_REACQUIRE,  // woken: takes its lock back
    W_AFTER_TAKE, // took elements, lock released: serves the chain if it holds workers
    W_RUN,        // runs the callbacks of what it took
    W_SERVE,      // takes the chain's bits (exchange)
    W_SERVE_LOOK, // serving: looks at worker `serving` under its lock
    W_SERVE_SIG,  // serving: signals it after the unlock, if it was owed
};

struct worker {
    wpc pc = W_TOP;
    uint8_t queued = 0, taken = 0, done = 0;
    bool sleeping = false, waiting = false, woken = false, spurious_left = true;
    // Serving: the bits taken out of the chain, where it stands, whether the
    // looked-at worker is owed a signal, where to go on afterwards.
    uint8_t serve_bits = 0, serving = 0;
    bool owed = false;
    wpc after_serve = W_TOP;
    bool operator==(const worker &) const = default;
};

enum cpc : uint8_t { C_HAND, C_CHAIN_OR, C_HEAD_LOCK, C_HEAD_SIGNAL, C_HEAD_UNLOCK, C_DONE };

struct state {
    std::array<worker, MAX_W> w{};
    std::array<int8_t, MAX_W> lock_owner{NOBODY, NOBODY, NOBODY};
    uint8_t chain = 0;
    cpc pc = C_HAND;
    uint8_t round = 0, next = 0; // hand-off round and next worker in it
    uint8_t due = 0;             // this round's workers whose wake is due
    int8_t head = NOBODY;
    bool operator==(const state &) const = default;
};

struct state_hash {
    size_t operator()(const state &s) const
    {
        // FNV-1a over the bytes (the state has no padding that varies: it is
        // value-initialised and copied whole).
        const auto *p = reinterpret_cast<const unsigned char *>(&s);
        uint64_t h = 1469598103934665603ull;
        for (size_t i = 0; i < sizeof s; i++)
            h = (h ^ p[i]) * 1099511628211ull;
        return (size_t)h;
    }
};

struct model {
    int workers, rounds;
    rules r;

    bool lock(state &s, int m, int who) const
    {
        if (s.lock_owner[m] != NOBODY)
            return false;
        s.lock_owner[m] = (int8_t)who;
        return true;
    }
    static void signal(state &s, int m)
    {
        if (s.w[m].waiting)
            s.w[m].woken = true;
    }

    // Every successor of s.
    std::vector<state> next(const state &s) const
    {
        std::vector<state> out;
        for (int i = 0; i < workers; i++)
            worker_steps(s, i, out);
        capture_step(s, out);
        return out;
    }

    void worker_steps(const state &s, int i, std::vector<state> &out) const
    {
        state n = s;
        worker &w = n.w[i];
        switch (w.pc) {
        case W_TOP:
            if (lock(n, i, i)) {
                w.pc = W_LOOK;
                out.push_back(n);
            }
            return;
        case W_LOOK:
            if (w.queued > 0) {
                w.taken = w.queued;
                w.queued = 0;
                n.lock_owner[i] = NOBODY;
                w.pc = W_AFTER_TAKE;
            } else if (r.look_before_sleep && n.chain != 0) {
                n.lock_owner[i] = NOBODY;
                w.pc = W_SERVE;
                w.after_serve = W_TOP;
            } else {
                w.pc = W_PRE_WAIT;
            }
            out.push_back(n);
            return;
        case W_PRE_WAIT:
            w.sleeping = w.waiting = true;
            w.woken = false;
            n.lock_owner[i] = NOBODY; // released by the wait itself
            w.pc = W_WAITING;
            out.push_back(n);
            return;
        case W_WAITING:
            if (w.woken) {
                w.pc = W_REACQUIRE;
                w.waiting = w.woken = false;
                out.push_back(n);
            } else if (w.spurious_left) {
                w.spurious_left = false;
                w.pc = W_REACQUIRE;
                w.waiting = false;
                out.push_back(n);
            }
            return;
        case W_REACQUIRE:
            if (lock(n, i, i)) {
                w.sleeping = false;
                w.pc = W_LOOK;
                out.push_back(n);
            }
            return;
        case W_AFTER_TAKE:
            if (n.chain != 0) {
                w.pc = W_SERVE;
                w.after_serve = W_RUN;
            } else {
                w.pc = W_RUN;
            }
            out.push_back(n);
            return;
        case W_RUN:
            w.done = (uint8_t)(w.done + w.taken);
            w.taken = 0;
            w.pc = W_TOP;
            out.push_back(n);
            return;
        case W_SERVE:
            w.serve_bits = n.chain;
            n.chain = 0;
            w.serving = 0;
            serve_next(n, i);
            out.push_back(n);
            return;
        case W_SERVE_LOOK: {
            const int u = w.serving;
            if (!lock(n, u, i))
                return;
            const worker &t = n.w[u];
            w.owed = t.sleeping && t.queued > 0;
            n.lock_owner[u] = NOBODY;
            w.pc = W_SERVE_SIG;
            out.push_back(n);
            return;
        }
        case W_SERVE_SIG:
            if (w.owed)
                signal(n, w.serving);
            w.serve_bits &= (uint8_t)~(1u << w.serving);
            serve_next(n, i);
            out.push_back(n);
            return;
        }
    }

    static void serve_next(state &n, int i)
    {
        worker &w = n.w[i];
        if (w.serve_bits == 0) {
            w.pc = w.after_serve;
            return;
        }
        w.serving = (uint8_t)__builtin_ctz(w.serve_bits);
        w.pc = W_SERVE_LOOK;
    }

    void capture_step(const state &s, std::vector<state> &out) const
    {
        state n = s;
        switch (n.pc) {
        case C_HAND: {
            const int t = n.next;
            if (!lock(n, t, CAPTURE))
                return;
            worker &w = n.w[t];
            w.queued++;
            // The product's own rule, as the read-end hand-off calls it.
            if (pio_hand_off_wakes(w.sleeping, false, false, w.queued, 1))
                n.due |= (uint8_t)(1u << t);
            n.lock_owner[t] = NOBODY;
            if (++n.next == workers) {
                n.next = 0;
                n.head = n.due != 0 ? (int8_t)__builtin_ctz(n.due) : (int8_t)NOBODY;
                n.pc = n.head == NOBODY ? C_DONE : C_CHAIN_OR;
            }
            out.push_back(n);
            return;
        }
        case C_CHAIN_OR:
            n.chain |= (uint8_t)(n.due & ~(1u << n.head));
            n.pc = r.signal_head_locked ? C_HEAD_LOCK : C_HEAD_SIGNAL;
            out.push_back(n);
            return;
        case C_HEAD_LOCK:
            if (!lock(n, n.head, CAPTURE))
                return;
            n.pc = C_HEAD_SIGNAL;
            out.push_back(n);
            return;
        case C_HEAD_SIGNAL:
            signal(n, n.head);
            n.pc = r.signal_head_locked ? C_HEAD_UNLOCK : C_DONE;
            out.push_back(n);
            return;
        case C_HEAD_UNLOCK:
            n.lock_owner[n.head] = NOBODY;
            n.pc = C_DONE;
            out.push_back(n);
            return;
        case C_DONE:
            // The next read: its hand-offs begin once this one's wakes are out.
            if (n.round + 1 < rounds) {
                n.round++;
                n.due = 0;
                n.head = NOBODY;
                n.pc = C_HAND;
                out.push_back(n);
            }
            return;
        }
    }

    // Explores every reachable state; returns a description of the first
    // stuck end it finds, or "" when every end has taken every element.
    std::string explore(size_t *states) const
    {
        state start;
        // Every worker starts asleep on an empty queue, as after a quiet spell.
        for (int i = 0; i < MAX_W; i++) {
            start.w[i].pc = W_WAITING;
            start.w[i].sleeping = start.w[i].waiting = i < workers;
        }
        std::unordered_set<state, state_hash> seen{start};
        std::deque<state> todo{start};
        while (!todo.empty()) {
            state s = todo.front();
            todo.pop_front();
            std::vector<state> succ = next(s);
            if (succ.empty()) {
                // An end: nothing can move. Every element must have been run.
                for (int i = 0; i < workers; i++)
                    if (s.w[i].done != rounds || s.w[i].queued != 0 || s.w[i].taken != 0)
                        return "worker " + std::to_string(i) + " asleep with " + std::to_string(s.w[i].queued) +
                               " queued, " + std::to_string(s.w[i].done) + " of " + std::to_string(rounds) +
                               " run; chain " + std::to_string(s.chain);
                if (s.chain != 0)
                    return "chain left holding workers";
            }
            for (state &n : succ)
                if (seen.insert(n).second)
                    todo.push_back(n);
        }
        *states = seen.size();
        return "";
    }
};

TEST(WakeChainModel, EveryInterleavingWakesEveryWorkerHandedOn)
{
    // Three workers over two reads is 15 million states (44 s): the two
    // reads are walked with two workers, the chain of two with one read.
    const std::pair<int, int> sizes[] = {{2, 1}, {2, 2}, {3, 1}};
    for (auto [workers, rounds] : sizes) {
        model m{workers, rounds, {}};
        size_t states = 0;
        EXPECT_EQ(m.explore(&states), "") << workers << " workers, " << rounds << " reads";
        EXPECT_GT(states, 100u) << "the model explored almost nothing";
        printf("%d workers, %d reads: %zu states\n", workers, rounds, states);
    }
}

// Each rule of the chain is needed: without it some interleaving leaves a
// worker asleep on its element for good.
TEST(WakeChainModel, FindsTheLostWakeWithoutEachRule)
{
    rules no_look;
    no_look.look_before_sleep = false;
    rules unlocked_signal;
    unlocked_signal.signal_head_locked = false;
    for (const rules &r : {no_look, unlocked_signal}) {
        model m{2, 1, r};
        size_t states = 0;
        EXPECT_NE(m.explore(&states), "") << "look before sleep " << r.look_before_sleep << ", head signalled locked "
                                          << r.signal_head_locked;
    }
}

} // namespace
