// SPDX-License-Identifier: BSD-3-Clause
// Every interleaving of a capture thread and its workers, for small sizes:
// a model of the hand-off whose steps are the product's critical sections
// (the hand-off, a worker's take, its sleep and its wake), with the product's
// own room and wake rules, explored breadth first over all reachable states.
// In no state may the capture thread wait for room while the worker it waits
// for sleeps on elements, nor pause in that wait leaving another worker
// asleep on elements queued or staged for it, nor a capture call end with a
// worker asleep on elements; what
// waits for a worker stays within its bound; and, with no timer to help, every
// replay runs to its end with every frame called back, and so does every
// frame read before the input pauses for good.
#include <gtest/gtest.h>

#include <string.h>

#include <array>
#include <deque>
#include <functional>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "pcap_module.h"

namespace {

constexpr int MAX_W = 2;

// Whether a hand-off that put in of n elements signals the worker.
using wake_rule = bool (*)(bool sleeping, int in, int n, bool full, long queued, long wake_at);

bool product_rule(bool sleeping, int in, int n, bool full, long queued, long wake_at)
{
    return pio_hand_off_wakes(sleeping, in < n, full, queued, wake_at);
}

// The rule the hand-off once had: only a hand-off that put something in
// could wake. A held-back batch that filled the worker exactly left the next
// hand-off, which put nothing in, waiting for ever on a sleeping worker.
bool rule_that_hung(bool sleeping, int in, int n, bool, long queued, long wake_at)
{
    return in > 0 && sleeping && (in < n || wake_at <= 1 || queued >= wake_at);
}

struct config {
    int workers; // 1..MAX_W
    int depth;   // queue depth: the hold limit is depth + 2
    int batch;   // staged per worker before a hand-off; the most a worker takes
    int wake_at; // a held-back wake is due once this many are queued
    int frames;  // frames read by the one capture call
    bool timer;  // whether the hold deadline may pass (at any time something is held back)
    wake_rule wakes = product_rule;
    // Whether a capture thread waiting for room for one worker hands the
    // others what it staged for them and wakes them, as the intake does; off,
    // it only waits, as it once did.
    bool hand_on_while_waiting = true;
};

// The capture thread: what it is doing, and where in a hand-off it is.
// M_PAUSED: the input stopped coming (a stream whose writer pauses): the
// read waits, after handing over what was staged, for as long as it likes.
enum prod_mode : uint8_t { M_READ, M_FLUSH, M_EXIT, M_DONE, M_PAUSED };
enum flush_cause : uint8_t { F_DEADLINE, F_CALL_END, F_PAUSE };
enum prod_phase : uint8_t {
    PH_IDLE,   // between hand-offs
    PH_HAND,   // hand worker cur's stage (or exit element) over
    PH_SIGNAL, // signal worker cur, after the unlock
    PH_RETRY,  // short of room: about to wait (hands the others on first)
    PH_PAUSE,  // waiting for room: then hand the rest over
};

enum work_pc : uint8_t {
    W_TAKE,    // lock; take (a blocking take sleeps first while the queue is empty)
    W_WAIT,    // asleep on the condition
    W_WOKEN,   // signalled: relock, re-check
    W_DELIVER, // call back what was taken, then count it finished
    W_SPIN,    // watch the hand-off count for a while
    W_EXITED,
};

struct worker_state {
    uint8_t pc, block, sleeping, more;
    uint8_t stage;  // staged by the capture thread
    uint8_t queued; // in the queue, the exit element included
    uint8_t taken;  // taken, not yet finished
    uint8_t handed, finished, seen;
    uint8_t read, delivered; // frames read for this worker, frames called back
    uint8_t exit_queued, exit_taken;
};

struct state {
    uint8_t mode, phase, cur;
    uint8_t mid;       // the hand-off under way is a full batch in the middle of the call
    uint8_t cause;     // why the flush under way runs (flush_cause)
    uint8_t held_back; // staged or left unsignalled since the last flush
    uint8_t signal;    // the hand-off under way decided to signal
    uint8_t waited;    // the hand-off under way has paused for room before
    uint8_t left;      // 1 + a worker that a pause for room left asleep on elements; 0: none
    uint8_t read;
    worker_state w[MAX_W];

    std::string key() const { return std::string(reinterpret_cast<const char *>(this), sizeof *this); }
};
static_assert(std::has_unique_object_representations_v<state>, "states compare bytewise");

struct verdict {
    std::string fault; // empty: none found
    size_t states = 0;
};

class model {
  public:
    explicit model(const config &c) : c_(c) {}

    verdict run() const
    {
        state s0;
        memset(&s0, 0, sizeof s0);
        for (auto &w : s0.w)
            w.pc = W_TAKE, w.block = 1;
        std::deque<state> todo{s0};
        std::unordered_set<std::string> seen{s0.key()};
        verdict v;
        std::vector<state> next;
        while (!todo.empty()) {
            const state s = todo.front();
            todo.pop_front();
            v.states++;
            if (!(v.fault = check(s)).empty())
                return v;
            next.clear();
            successors(s, next);
            bool moved = false;
            for (const state &n : next) {
                if (memcmp(&n, &s, sizeof s) == 0)
                    continue;
                moved = true;
                if (seen.insert(n.key()).second)
                    todo.push_back(n);
            }
            if (!moved && !finished(s))
                return {"stuck: " + describe(s), v.states};
        }
        return v;
    }

  private:
    config c_;
    long hold_limit() const { return c_.depth + 2L; }

    // The end of a replay, or a pause with every frame read called back.
    bool finished(const state &s) const
    {
        if (s.mode != M_DONE && s.mode != M_PAUSED)
            return false;
        for (int i = 0; i < c_.workers; i++)
            if ((s.mode == M_DONE && s.w[i].pc != W_EXITED) || s.w[i].delivered != s.w[i].read)
                return false;
        return true;
    }

    std::string describe(const state &s) const
    {
        std::string d = "capture thread mode " + std::to_string(s.mode) + " phase " + std::to_string(s.phase) +
                        " worker " + std::to_string(s.cur) + ", " + std::to_string(s.read) + " read";
        for (int i = 0; i < c_.workers; i++) {
            const worker_state &w = s.w[i];
            d += "; worker " + std::to_string(i) + ": pc " + std::to_string(w.pc) + " staged " +
                 std::to_string(w.stage) + " queued " + std::to_string(w.queued) + " taken " +
                 std::to_string(w.taken) + " delivered " + std::to_string(w.delivered) + "/" + std::to_string(w.read);
        }
        return d;
    }

    // Safety, in every reachable state.
    std::string check(const state &s) const
    {
        for (int i = 0; i < c_.workers; i++) {
            const worker_state &w = s.w[i];
            if (w.stage + (long)(uint8_t)(w.handed - w.finished) > hold_limit() + c_.batch)
                return "more than the hold limit and a batch wait for worker " + std::to_string(i);
            if (w.delivered > w.read)
                return "a frame called back twice";
        }
        const worker_state &t = s.w[s.cur < c_.workers ? s.cur : 0];
        if (s.left != 0)
            return "the capture thread waits for room for worker " + std::to_string(s.cur) + " while worker " +
                   std::to_string(s.left - 1) + " sleeps on elements queued or staged for it: " + describe(s);
        if ((s.phase == PH_RETRY || s.phase == PH_PAUSE) && t.pc == W_WAIT && t.queued > 0)
            return "the capture thread waits for room while its worker sleeps on elements: " + describe(s);
        if (s.mode == M_EXIT && s.cur == 0 && s.phase == PH_IDLE)
            for (int i = 0; i < c_.workers; i++)
                if (s.w[i].pc == W_WAIT && s.w[i].queued > 0)
                    return "the call ended with a worker asleep on elements: " + describe(s);
        return {};
    }

    void successors(const state &s, std::vector<state> &out) const
    {
        producer_steps(s, out);
        for (int i = 0; i < c_.workers; i++)
            worker_step(s, i, out);
    }

    // pio_hand_off, under the worker's lock: the stage, or the exit element.
    void hand_off(state &s, long wake_at) const
    {
        worker_state &w = s.w[s.cur];
        const bool exit = s.mode == M_EXIT;
        const int n = exit ? 1 : w.stage;
        const long room = pio_hand_off_room(hold_limit(), w.handed, w.finished);
        const int in = room < n ? (int)room : n;
        w.queued = (uint8_t)(w.queued + in);
        w.handed = (uint8_t)(w.handed + in);
        if (exit)
            w.exit_queued = (uint8_t)(in == 1);
        else
            w.stage = (uint8_t)(w.stage - in);
        s.signal = c_.wakes(w.sleeping, in, n, room - in <= 0, w.queued, wake_at);
        s.phase = s.signal ? (uint8_t)PH_SIGNAL : after_hand_off(s);
    }

    // Before each pause for room for worker cur (intake: hand_on_others):
    // every other worker gets what fits of its stage, with a wake at once;
    // at the first pause of the wait, every worker asleep on elements is
    // woken (a wake held back from it). With two workers this is one
    // hand-off, so one step shows every state the product can be in when the
    // pause begins. Then: is any other worker left asleep on elements?
    void hand_on_others(state &s) const
    {
        if (c_.hand_on_while_waiting && s.mode != M_EXIT) {
            for (int o = 0; o < c_.workers; o++) {
                worker_state &w = s.w[o];
                if (o == s.cur || w.stage == 0)
                    continue;
                const long room = pio_hand_off_room(hold_limit(), w.handed, w.finished);
                const int n = w.stage, in = room < n ? (int)room : n;
                w.queued = (uint8_t)(w.queued + in);
                w.handed = (uint8_t)(w.handed + in);
                w.stage = (uint8_t)(w.stage - in);
                if (c_.wakes(w.sleeping, in, n, room - in <= 0, w.queued, 1) && w.pc == W_WAIT)
                    w.pc = W_WOKEN;
            }
            if (!s.waited)
                for (int o = 0; o < c_.workers; o++)
                    if (s.w[o].pc == W_WAIT && s.w[o].queued > 0)
                        s.w[o].pc = W_WOKEN;
        }
        s.waited = 1;
        for (int o = 0; o < c_.workers && s.left == 0; o++)
            if (o != s.cur && s.w[o].pc == W_WAIT && (s.w[o].queued > 0 || s.w[o].stage > 0))
                s.left = (uint8_t)(o + 1);
    }

    uint8_t after_hand_off(state &s) const
    {
        const worker_state &w = s.w[s.cur];
        if (s.mode == M_EXIT ? !w.exit_queued : w.stage > 0)
            return PH_RETRY;
        if (s.mode == M_EXIT)
            s.cur++;
        return PH_IDLE;
    }

    void producer_steps(const state &s, std::vector<state> &out) const
    {
        state n = s;
        switch (s.phase) {
        case PH_HAND:
            // A full batch in the middle of the call holds its wake back (the
            // frame store, not modelled, is never half full).
            n.waited = 0;
            hand_off(n, n.mid ? c_.wake_at : 1);
            n.mid = 0;
            out.push_back(n);
            return;
        case PH_SIGNAL:
            if (n.w[n.cur].pc == W_WAIT)
                n.w[n.cur].pc = W_WOKEN; // a signal with no waiter is lost
            n.signal = 0;
            n.phase = after_hand_off(n);
            out.push_back(n);
            return;
        case PH_RETRY:
            hand_on_others(n);
            n.phase = PH_PAUSE;
            out.push_back(n);
            return;
        case PH_PAUSE:
            hand_off(n, 1);
            out.push_back(n);
            return;
        case PH_IDLE:
            break;
        }
        switch (s.mode) {
        case M_READ:
            if (s.read < c_.frames) {
                for (int t = 0; t < c_.workers; t++) {
                    state r = s;
                    r.read++;
                    r.w[t].read++;
                    r.w[t].stage++;
                    r.held_back = 1;
                    if (r.w[t].stage == c_.batch)
                        r.cur = (uint8_t)t, r.mid = 1, r.phase = PH_HAND;
                    out.push_back(r);
                }
            } else {
                n.mode = M_FLUSH, n.cause = F_CALL_END, n.cur = 0;
                out.push_back(n);
            }
            if (c_.timer && s.held_back) {
                state r = s;
                r.mode = M_FLUSH, r.cause = F_DEADLINE, r.cur = 0;
                out.push_back(r);
            }
            if (s.read > 0 && s.read < c_.frames) {
                state r = s;
                r.mode = M_FLUSH, r.cause = F_PAUSE, r.cur = 0;
                out.push_back(r);
            }
            return;
        case M_FLUSH:
            // pio_live_flush: every stage in worker order, then a wake for
            // every sleeping worker that holds elements.
            while (n.cur < c_.workers && n.w[n.cur].stage == 0)
                n.cur++;
            if (n.cur < c_.workers) {
                n.phase = PH_HAND;
            } else {
                for (int i = 0; i < c_.workers; i++)
                    if (n.w[i].pc == W_WAIT && n.w[i].queued > 0)
                        n.w[i].pc = W_WOKEN;
                n.held_back = 0;
                n.cur = 0;
                n.mode = n.cause == F_CALL_END ? M_EXIT : n.cause == F_PAUSE ? M_PAUSED : M_READ;
            }
            out.push_back(n);
            return;
        case M_EXIT:
            if (n.cur >= c_.workers)
                n.mode = M_DONE;
            else
                n.phase = PH_HAND;
            out.push_back(n);
            return;
        case M_DONE:
        case M_PAUSED:
            return;
        }
    }

    void take(worker_state &w) const
    {
        const int n = w.queued < c_.batch ? w.queued : c_.batch;
        w.exit_taken = (uint8_t)(w.exit_queued && n == w.queued);
        w.more = (uint8_t)(w.queued > n);
        w.queued = (uint8_t)(w.queued - n);
        w.taken = (uint8_t)n;
        w.seen = w.handed;
        w.pc = W_DELIVER;
    }

    void worker_step(const state &s, int i, std::vector<state> &out) const
    {
        state n = s;
        worker_state &w = n.w[i];
        switch (w.pc) {
        case W_TAKE: // take_batch, under the lock
            if (w.queued > 0)
                take(w);
            else if (w.block)
                w.sleeping = 1, w.pc = W_WAIT;
            else
                w.block = 1; // nothing came: the next take waits
            break;
        case W_WOKEN:
            w.sleeping = 0;
            if (w.queued > 0)
                take(w);
            else
                w.sleeping = 1, w.pc = W_WAIT;
            break;
        case W_DELIVER: {
            const int frames = w.taken - (w.exit_taken ? 1 : 0);
            w.delivered = (uint8_t)(w.delivered + frames);
            w.finished = (uint8_t)(w.finished + w.taken);
            w.taken = 0;
            if (w.exit_taken)
                w.pc = W_EXITED;
            else if (w.more)
                w.block = 0, w.pc = W_TAKE;
            else if (frames > 0)
                w.pc = W_SPIN;
            else
                w.block = 1, w.pc = W_TAKE;
            break;
        }
        case W_SPIN: {
            // The watch ends without news, or sees a hand-off.
            if (w.handed != w.seen) {
                state m = n;
                m.w[i].block = 0, m.w[i].pc = W_TAKE;
                out.push_back(m);
            }
            w.block = 1, w.pc = W_TAKE;
            break;
        }
        default: // asleep (only a signal ends it), or gone
            return;
        }
        out.push_back(n);
    }
};

// Every configuration of a table, each explored whole.
struct sizes {
    int workers, depth_max, batch_max, frames_extra;
    std::vector<int> wake_ats;
};

std::string first_fault(const sizes &z, bool timer, wake_rule rule, size_t *states, bool hand_on = true)
{
    for (int depth = 0; depth <= z.depth_max; depth++)
        for (int batch = 1; batch <= z.batch_max; batch++)
            for (int wake_at : z.wake_ats) {
                // Enough frames to fill a worker's hold limit and stage past it.
                const int frames = depth + 2 + batch + z.frames_extra;
                config c{z.workers, depth, batch, wake_at, frames, timer, rule, hand_on};
                verdict v = model(c).run();
                *states += v.states;
                if (!v.fault.empty())
                    return "workers " + std::to_string(z.workers) + " depth " + std::to_string(depth) +
                           " batch " + std::to_string(batch) + " wake at " + std::to_string(wake_at) + " frames " +
                           std::to_string(frames) + (timer ? " (hold deadline)" : "") + ": " + v.fault;
            }
    return {};
}

const sizes ONE_WORKER{1, 7, 4, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
const sizes TWO_WORKERS{2, 3, 3, 1, {1, 2, 4, 8}};

} // namespace

struct walk {
    const char *name;
    sizes z;
    bool timer;
};

// Printed by gtest as the walk's name, not as its bytes.
void PrintTo(const walk &w, std::ostream *os) { *os << w.name; }

class HandOffModel : public ::testing::TestWithParam<walk> {};

// With the product's rules, no interleaving of one or two workers with their
// capture thread waits on a sleeping worker, ends a call with one, exceeds the
// hold bound, or stops short of the end or of a pause with every frame read
// called back; with or without the hold deadline.
TEST_P(HandOffModel, EveryInterleavingRunsToTheEnd)
{
    size_t states = 0;
    EXPECT_EQ(first_fault(GetParam().z, GetParam().timer, product_rule, &states), "");
    printf("%zu states\n", states);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HandOffModel,
                         ::testing::Values(walk{"OneWorker", ONE_WORKER, false},
                                           walk{"OneWorkerHoldDeadline", ONE_WORKER, true},
                                           walk{"TwoWorkers", TWO_WORKERS, false},
                                           walk{"TwoWorkersHoldDeadline", TWO_WORKERS, true}),
                         [](const ::testing::TestParamInfo<walk> &i) { return std::string(i.param.name); });

// The same walk finds the hang of the rule the hand-off once had.
TEST(HandOffModelCheck, FindsTheHangOfTheOldWakeRule)
{
    size_t states = 0;
    const std::string fault = first_fault(ONE_WORKER, false, rule_that_hung, &states);
    EXPECT_NE(fault.find("waits for room while its worker sleeps"), std::string::npos) << fault;
    printf("%s\n", fault.c_str());
}

// The same walk finds a worker's frames left behind a slow one: a capture
// thread that only waits for room for one worker leaves another asleep on
// what it staged for it until the slow one makes room.
TEST(HandOffModelCheck, FindsAWorkerLeftBehindTheOneWaitedFor)
{
    size_t states = 0;
    const std::string fault = first_fault(TWO_WORKERS, false, product_rule, &states, false);
    EXPECT_NE(fault.find("sleeps on elements queued or staged for it"), std::string::npos) << fault;
    printf("%s\n", fault.c_str());
}
