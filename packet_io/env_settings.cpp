// SPDX-License-Identifier: BSD-3-Clause
// The host's choices that the interface has no setting for, read from the
// environment once by dl_io_init: a row per variable, one parser for all.
// A value that a variable does not define is refused, never taken as
// something near it.
#include <stdlib.h>
#include <strings.h>

#include "pio_control.h"
#include "pio_env_rules.h"
#include "replay_shard.h"

namespace {

enum env_kind : unsigned char {
    ENV_SWITCH, // on: 1, on, true, yes; off: 0, off, false, no (any case)
    ENV_NUMBER, // decimal digits alone, no sign, space or leading zero, from lo to hi
    ENV_SHARD,  // p/M in such digits, 0 <= p < M <= hi (replay_shard.h)
};

struct env_row {
    const char *name;
    env_kind kind;
    int lo, hi;
    const char *what; // of a number: what it counts
};

constexpr env_row rows[] = {
    {PIO_ENV_NAME_IMMEDIATE, ENV_SWITCH, 0, 1, nullptr},
    {PIO_ENV_NAME_CAPTURE_THREADS, ENV_NUMBER, 1, PIO_MAX_CAPTURE_THREADS, "a number of capture threads per device"},
    {PIO_ENV_NAME_RUN_TO_COMPLETION, ENV_SWITCH, 0, 1, nullptr},
    {PIO_ENV_NAME_FANOUT_GROUP, ENV_NUMBER, 1, PIO_MAX_FANOUT_GROUP, "the fanout group's id"},
    {PIO_ENV_NAME_REPLAY_SHARD, ENV_SHARD, 1, PIO_MAX_REPLAY_SHARDS, "a shard p/M"},
};
static_assert(sizeof rows / sizeof rows[0] == PIO_ENV_COUNT, "a row per variable");

} // namespace

constinit int pio_env_values[PIO_ENV_COUNT] = {PIO_ENV_UNSET, PIO_ENV_UNSET, PIO_ENV_UNSET, PIO_ENV_UNSET,
                                               PIO_ENV_UNSET};

const char *pio_env_name(pio_env_id id) { return rows[id].name; }

bool pio_env_parse(pio_env_id id, const char *text, int *value)
{
    const env_row &r = rows[id];
    if (r.kind == ENV_SHARD) {
        pio_shard_t shard;
        if (!pio_parse_shard(text, &shard))
            return false;
        *value = pio_shard_pack(shard);
        return true;
    }
    return r.kind == ENV_SWITCH ? pio_env_parse_switch(text, value) : pio_env_parse_number(text, r.lo, r.hi, value);
}

bool pio_env_load(void)
{
    for (int id = 0; id < PIO_ENV_COUNT; id++) {
        const env_row &r = rows[id];
        const char *text = getenv(r.name);
        int value = PIO_ENV_UNSET;
        if (pio_env_is_set(text) && !pio_env_parse((pio_env_id)id, text, &value)) {
            if (r.kind == ENV_SHARD)
                pio_error("%s is '%s': it takes p/M, this process's shard p of M shards, M from 1 to %d and p "
                          "from 0 to M - 1, in digits alone (0/4 to 3/4 for four)", r.name, text, r.hi);
            else if (r.kind == ENV_SWITCH)
                pio_error("%s is '%s': it takes 1, on, true or yes (on), or 0, off, false or no (off)", r.name, text);
            else
                pio_error("%s is '%s': it takes %s from %d to %d, in digits alone", r.name, text, r.what,
                          r.lo, r.hi);
            return false;
        }
        pio_env_values[id] = value;
    }
    return true;
}
