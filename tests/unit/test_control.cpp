// SPDX-License-Identifier: BSD-3-Clause
// The control surface: setters with their refusal rules, getters, version,
// device alias, the settings read from the environment. Each TEST runs in a
// process of its own under ctest, and freezes nothing: dl_io_init is called
// only where it fails before it opens anything.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "pcap_module.h"

namespace {

// Calls each setter and then reads the module's global behind it, because the return code alone
// does not tell what was stored. Refused numbers leave the old value standing, whereas a text that
// is too long is refused but still stored, cut to fit. The tables run in order on the same global,
// so a row's expected value can come from an earlier row. Several tests also count on the start-up
// defaults, which hold only while no other test has changed them in the same process.
struct text_case {
    const char *what;
    int len;        // length of the text given
    int expect;     // result
    int stored_len; // what the field holds afterwards
};

// Holds only before any setter has run in the process.
TEST(Control, DefaultsAsDocumented)
{
    EXPECT_EQ(g_pcap_cap_mode, 1);
    EXPECT_EQ(g_pcap_topology_mode, 8209);
    EXPECT_STREQ(g_pcap_up_dev_name, "dumpfile");
    EXPECT_STREQ(g_pcap_down_dev_name, "");
    EXPECT_STREQ(g_pcap_cap_filter, "");
    EXPECT_EQ(g_pcap_buf_queue_num, 10000);
    EXPECT_EQ(g_pcap_work_thread_num, 1);
    EXPECT_EQ(g_pcap_cap_level.load(), 4);
    EXPECT_EQ(dl_io_get_version(), 20170120);
    EXPECT_EQ(g_pcap_version_VERSION_20170120, 0);
}

// A refused row repeats the last accepted value: 2 is refused and the mode stays 4114. Since 4115
// is refused between the accepted 4114 and 4370, a plain range check could not pass this table.
TEST(Control, TopologySetter)
{
    struct { int value; int expect; int after; } cases[] = {
        {4114, 0, 4114}, {2, -1, 4114}, {4115, -1, 4114}, {33, 0, 33},
        {4370, 0, 4370}, {0, -1, 4370}, {8209, 0, 8209}, {-1, -1, 8209},
    };
    for (auto &c : cases) {
        EXPECT_EQ(dl_io_set_topology_mode(c.value), c.expect) << c.value;
        EXPECT_EQ(g_pcap_topology_mode, c.after) << c.value;
    }
}

// The accepted range is 1 to 128, tried at both ends and one step beyond each.
TEST(Control, WorkerCountSetter)
{
    struct { int value; int expect; int after; } cases[] = {
        {128, 0, 128}, {129, -1, 128}, {1, 0, 1}, {0, -1, 1}, {-1, -1, 1}, {64, 0, 64}, {1 << 30, -1, 64},
    };
    for (auto &c : cases) {
        EXPECT_EQ(dl_io_set_work_thread_num(c.value), c.expect) << c.value;
        EXPECT_EQ(g_pcap_work_thread_num, c.after) << c.value;
    }
}

TEST(Control, UnTestedSettersStoreAnything)
{
    EXPECT_EQ(dl_io_set_cap_mode(0), 0);
    EXPECT_EQ(g_pcap_cap_mode, 0);
    EXPECT_EQ(dl_io_set_cap_mode(7), 0);
    EXPECT_EQ(g_pcap_cap_mode, 7);
    EXPECT_EQ(dl_io_set_cap_level(13), 0);
    EXPECT_EQ(g_pcap_cap_level.load(), 13);
    EXPECT_EQ(dl_io_set_cap_buf_queue(-5), 0);
    EXPECT_EQ(g_pcap_buf_queue_num, -5);
    // Only the result is checked here; no stored value is read back.
    for (int v : {0, 1, -1, 99})
        EXPECT_EQ(dl_io_set_send_type(v), 0);
}

TEST(Control, DeviceNameAndFilterBounds)
{
    // The empty row clears the name, so the 31 characters found after the 200-character row must
    // come from that refused call and not from an earlier one.
    const text_case names[] = {
        {"31 chars", 31, 0, 31}, {"32 chars", 32, -1, 31}, {"empty", 0, 0, 0}, {"200 chars", 200, -1, 31},
    };
    for (auto &c : names) {
        std::string s(c.len, 'n');
        EXPECT_EQ(dl_io_set_capdev_parallel(s.c_str()), c.expect) << c.what;
        EXPECT_EQ((int)strlen(g_pcap_up_dev_name), c.stored_len) << c.what;
        EXPECT_EQ(std::string(g_pcap_up_dev_name), s.substr(0, c.stored_len)) << c.what;
    }
    const text_case filters[] = {
        {"1023 chars", 1023, 0, 1023}, {"1024 chars", 1024, -1, 1023}, {"empty", 0, 0, 0},
    };
    for (auto &c : filters) {
        std::string s(c.len, 'f');
        EXPECT_EQ(dl_io_set_capture_filter(s.c_str()), c.expect) << c.what;
        EXPECT_EQ((int)strlen(g_pcap_cap_filter), c.stored_len) << c.what;
    }
}

TEST(Control, SerialNamesStopAtTheFirstMisfit)
{
    // 31 characters are the most a name field keeps, and 32 are one too many. The different
    // letters show which text ended up in which field.
    std::string ok(31, 'u'), too_long(32, 'x');
    ASSERT_EQ(dl_io_set_capdev_serial("up0", "down0"), 0);
    EXPECT_STREQ(g_pcap_up_dev_name, "up0");
    EXPECT_STREQ(g_pcap_down_dev_name, "down0");

    // Up name too long: cut, and the down name untouched.
    EXPECT_EQ(dl_io_set_capdev_serial(too_long.c_str(), "other"), -1);
    EXPECT_EQ(std::string(g_pcap_up_dev_name), too_long.substr(0, 31));
    EXPECT_STREQ(g_pcap_down_dev_name, "down0");

    // Down name too long: up stored whole, down cut.
    EXPECT_EQ(dl_io_set_capdev_serial(ok.c_str(), too_long.c_str()), -1);
    EXPECT_EQ(std::string(g_pcap_up_dev_name), ok);
    EXPECT_EQ(std::string(g_pcap_down_dev_name), too_long.substr(0, 31));
}

TEST(Control, NullTextsAreRefused)
{
    ASSERT_EQ(dl_io_set_capdev_serial("up0", "down0"), 0);
    ASSERT_EQ(dl_io_set_capture_filter("tcp"), 0);
    EXPECT_EQ(dl_io_set_capdev_parallel(nullptr), -1);
    EXPECT_EQ(dl_io_set_capdev_serial(nullptr, "d"), -1);
    // The up name "u" is not stored either: a null down name is refused before anything is
    // written, unlike a down name that is too long, which leaves the new up name in place.
    EXPECT_EQ(dl_io_set_capdev_serial("u", nullptr), -1);
    EXPECT_EQ(dl_io_set_capture_filter(nullptr), -1);
    EXPECT_STREQ(g_pcap_up_dev_name, "up0");
    EXPECT_STREQ(g_pcap_down_dev_name, "down0");
    EXPECT_STREQ(g_pcap_cap_filter, "tcp");
    EXPECT_EQ(dl_io_device_alias(0, nullptr), nullptr);
}

TEST(Control, FrozenAfterInit)
{
    // Settings of its own first, whatever tests before it in this process left.
    ASSERT_EQ(dl_io_set_cap_mode(1), 0);
    ASSERT_EQ(dl_io_set_topology_mode(8209), 0);
    ASSERT_EQ(dl_io_set_work_thread_num(1), 0);
    ASSERT_EQ(dl_io_set_cap_buf_queue(10000), 0);
    ASSERT_EQ(dl_io_set_capture_filter(""), 0);
    pio_initialised = true;
    EXPECT_EQ(dl_io_set_cap_mode(2), -1);
    EXPECT_EQ(dl_io_set_topology_mode(33), -1);
    EXPECT_EQ(dl_io_set_work_thread_num(4), -1);
    EXPECT_EQ(dl_io_set_cap_buf_queue(5), -1);
    EXPECT_EQ(dl_io_set_capture_filter("udp"), -1);
    EXPECT_EQ(g_pcap_cap_mode, 1);
    EXPECT_EQ(g_pcap_topology_mode, 8209);
    EXPECT_EQ(g_pcap_work_thread_num, 1);
    EXPECT_EQ(g_pcap_buf_queue_num, 10000);
    EXPECT_STREQ(g_pcap_cap_filter, "");
    // Capture level and device names only reach later frames and handles.
    EXPECT_EQ(dl_io_set_cap_level(12), 0);
    EXPECT_EQ(dl_io_set_capdev_parallel("eth9"), 0);
    EXPECT_EQ(dl_io_set_capdev_serial("a", "b"), 0);
    pio_initialised = false;
}

TEST(Control, DropGetters)
{
    for (int i : {0, 5, 127})
        EXPECT_EQ(dl_io_get_app_drop_num(i), 0) << i;
    for (int i : {-1, 128, 1 << 20})
        EXPECT_EQ(dl_io_get_app_drop_num(i), -1) << i;
    pcap_app_drop_num[5].num = 42;
    EXPECT_EQ(dl_io_get_app_drop_num(5), 42);

    // The request returns what stands and counts a request for the capture threads.
    const uint32_t requests = pcap_lib_drop_request_seq.load();
    EXPECT_EQ(dl_io_get_lib_drop_num(), 0);
    EXPECT_EQ(pcap_lib_drop_request_seq.load(), requests + 1);
    pcap_lib_drop_up_num = 4294967295LL;
    pcap_lib_drop_down_num = 3;
    EXPECT_EQ(dl_io_get_lib_drop_num(), 4294967298LL);
}

TEST(Control, DeviceAliasIsAFreshCopy)
{
    char name[] = "eth0";
    // The id has no influence on the text, even at the largest unsigned value.
    for (unsigned id : {0u, 7u, 0xffffffffu}) {
        char *copy = static_cast<char *>(dl_io_device_alias(id, name));
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, name);
        EXPECT_STREQ(copy, "eth0");
        // The caller owns the copy and releases it with free.
        free(copy);
    }
    EXPECT_STREQ(name, "eth0");
}

// These two serve only as addresses to compare; the tests never call them.
int cb_a(const raw_pkt_t *, unsigned char, int) { return 1; }
void exit_a() {}

TEST(Control, RegistrationsReplace)
{
    EXPECT_EQ(dl_io_register_cb(cb_a), 0);
    EXPECT_EQ(g_pcap_work_fun.load(), &cb_a);
    // Null is accepted and removes the callback, so whoever loads g_pcap_work_fun can find it
    // empty.
    EXPECT_EQ(dl_io_register_cb(nullptr), 0);
    EXPECT_EQ(g_pcap_work_fun.load(), nullptr);
    EXPECT_EQ(dl_io_register_exit_cb(exit_a), 0);
    EXPECT_EQ(g_pcap_exit_cb_fun.load(), &exit_a);
}

} // namespace

namespace {
// Each fake handle's figures: ring drops by handle, the device's drops the same for all.
std::atomic<uint32_t> fake_ring_drops[4];
uint32_t fake_device_drops = 0;
int fake_stats(pcap_t *h, struct pcap_stat *st)
{
    const auto k = (size_t)(reinterpret_cast<uintptr_t>(h) - 1);
    st->ps_recv = 0;
    st->ps_drop = fake_ring_drops[k].load();
    st->ps_ifdrop = fake_device_drops;
    return 0;
}
} // namespace

// libpcap's figure of a direction with several capture threads: what each
// ring dropped, and the device's own drops once (libpcap gives them to every
// handle), in 32 bits as one handle's; threads that sample at once never
// make the figure go back.
TEST(Control, LibDropsSumTheRingsAndTheDeviceOnce)
{
    pio_pcap_stats = fake_stats;
    const uint64_t interval = pio_drop_sample_ns;
    pio_drop_sample_ns = 0; // every request sampled at once
    pio_capture_threads[IO_DIR_UP] = 4;
    for (int k = 0; k < 4; k++) {
        pio_capture_t *c = &pio_captures[2 * k];
        c->route_dir = IO_DIR_UP;
        c->index = (unsigned char)(2 * k);
        c->first_handle = k == 0;
        c->handle = reinterpret_cast<pcap_t *>((uintptr_t)(k + 1));
    }
    auto sample_all = [] {
        dl_io_get_lib_drop_num();
        for (int k = 0; k < 4; k++)
            pio_intake_serve_drop_request(&pio_captures[2 * k]);
        return pcap_lib_drop_up_num.load();
    };
    struct row {
        uint32_t ring[4], device;
        int64_t want;
    } rows[] = {
        {{0, 0, 0, 0}, 100, 100},
        {{1, 2, 3, 4}, 100, 110},
        {{0xfffffff0u, 0x20, 0, 0}, 0, 0x10}, // wraps as one handle's figure does
    };
    for (const row &r : rows) {
        for (int k = 0; k < 4; k++)
            fake_ring_drops[k] = r.ring[k];
        fake_device_drops = r.device;
        EXPECT_EQ(sample_all(), r.want);
    }

    // Two capture threads sampling as their rings drop more and more.
    for (auto &d : fake_ring_drops)
        d = 0;
    fake_device_drops = 0;
    sample_all();
    std::atomic<bool> stop{false};
    std::atomic<long> backwards{0};
    std::thread watch([&] {
        int64_t last = 0;
        while (!stop.load()) {
            const int64_t now = pcap_lib_drop_up_num.load();
            backwards += now < last;
            last = now;
        }
    });
    std::thread samplers[2];
    for (int t = 0; t < 2; t++)
        samplers[t] = std::thread([t] {
            pio_capture_t *c = &pio_captures[2 * t];
            for (int i = 0; i < 200000; i++) {
                fake_ring_drops[t]++;
                pcap_lib_drop_request_seq.fetch_add(1);
                pio_intake_serve_drop_request(c);
            }
        });
    for (auto &s : samplers)
        s.join();
    stop = true;
    watch.join();
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_EQ(sample_all(), 400000);
    pio_pcap_stats = pcap_stats;
    pio_drop_sample_ns = interval;
    for (int k = 0; k < 4; k++)
        pio_captures[2 * k].handle = nullptr;
    pio_capture_threads[IO_DIR_UP] = 1;
}

// A host that asks for the drop figure every few milliseconds: a handle
// samples (reopening the device's counter files) at most once per interval;
// the request waiting meanwhile is served once the interval has passed, by
// the next frame or wait that looks.
TEST(Control, LibDropSamplesAreRateLimitedPerHandle)
{
    pio_pcap_stats = fake_stats;
    const uint64_t interval = pio_drop_sample_ns;
    pio_drop_sample_ns = 50u * 1000 * 1000;
    pio_capture_threads[IO_DIR_UP] = 1;
    pio_capture_t *c = &pio_captures[0];
    c->route_dir = IO_DIR_UP;
    c->first_handle = true;
    c->handle = reinterpret_cast<pcap_t *>((uintptr_t)1);
    c->drop_sampled_ns = 0;
    fake_device_drops = 0;
    fake_ring_drops[0] = 5;
    dl_io_get_lib_drop_num();
    pio_intake_serve_drop_request(c);
    EXPECT_EQ(pcap_lib_drop_up_num.load(), 5) << "the first request is served at once";
    fake_ring_drops[0] = 9;
    int looks = 0;
    const auto t0 = std::chrono::steady_clock::now();
    dl_io_get_lib_drop_num();
    while (pcap_lib_drop_up_num.load() != 9 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) {
        pio_intake_serve_drop_request(c);
        looks++;
        usleep(1000);
    }
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(pcap_lib_drop_up_num.load(), 9) << "the waiting request was never served";
    EXPECT_GE(waited, std::chrono::milliseconds(40)) << "sampled again after " << looks << " looks";
    pio_pcap_stats = pcap_stats;
    pio_drop_sample_ns = interval;
    c->handle = nullptr;
}

// Every PACKET_IO_* variable takes exactly the values it documents: no
// space, sign or leading zero slips through, and a switch's "no" is off.
TEST(Control, EnvironmentSettingsTakeExactlyTheirValues)
{
    struct row {
        pio_env_id id;
        const char *text;
        int value; // -1: refused
    } rows[] = {
        {PIO_ENV_IMMEDIATE, "1", 1},      {PIO_ENV_IMMEDIATE, "on", 1},     {PIO_ENV_IMMEDIATE, "TRUE", 1},
        {PIO_ENV_IMMEDIATE, "yes", 1},    {PIO_ENV_IMMEDIATE, "0", 0},      {PIO_ENV_IMMEDIATE, "off", 0},
        {PIO_ENV_IMMEDIATE, "false", 0},  {PIO_ENV_IMMEDIATE, "No", 0},     {PIO_ENV_IMMEDIATE, "2", -1},
        {PIO_ENV_IMMEDIATE, " 1", -1},    {PIO_ENV_IMMEDIATE, "1 ", -1},    {PIO_ENV_IMMEDIATE, "enable", -1},
        {PIO_ENV_IMMEDIATE, "n", -1},     {PIO_ENV_IMMEDIATE, "yess", -1},  {PIO_ENV_IMMEDIATE, "00", -1},
        {PIO_ENV_CAPTURE_THREADS, "1", 1}, {PIO_ENV_CAPTURE_THREADS, "4", 4}, {PIO_ENV_CAPTURE_THREADS, "16", 16},
        {PIO_ENV_CAPTURE_THREADS, " 4", -1}, {PIO_ENV_CAPTURE_THREADS, "+4", -1}, {PIO_ENV_CAPTURE_THREADS, "04", -1},
        {PIO_ENV_CAPTURE_THREADS, "4 ", -1}, {PIO_ENV_CAPTURE_THREADS, "0", -1}, {PIO_ENV_CAPTURE_THREADS, "17", -1},
        {PIO_ENV_CAPTURE_THREADS, "-1", -1}, {PIO_ENV_CAPTURE_THREADS, "4x", -1}, {PIO_ENV_CAPTURE_THREADS, "0x4", -1},
        {PIO_ENV_CAPTURE_THREADS, "99999999999999999999", -1}, {PIO_ENV_CAPTURE_THREADS, "on", -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(pio_env_name(r.id)) + "='" + r.text + "'");
        int value = -7;
        EXPECT_EQ(pio_env_parse(r.id, r.text, &value), r.value >= 0);
        if (r.value >= 0) {
            EXPECT_EQ(value, r.value);
        }
    }
}

// dl_io_init reads them all first: unset or empty is unset; a value the
// variable does not define fails the start-up with a line that names the
// variable and what it takes, before anything is opened or frozen.
TEST(Control, UndefinedEnvironmentValueFailsTheStartUp)
{
    unsetenv("PACKET_IO_IMMEDIATE");
    setenv("PACKET_IO_CAPTURE_THREADS", "", 1);
    ASSERT_TRUE(pio_env_load());
    EXPECT_EQ(pio_env(PIO_ENV_IMMEDIATE), PIO_ENV_UNSET);
    EXPECT_EQ(pio_env(PIO_ENV_CAPTURE_THREADS), PIO_ENV_UNSET);

    struct row {
        const char *name, *text, *message;
    } rows[] = {
        {"PACKET_IO_IMMEDIATE", "maybe",
         "PACKET_IO_IMMEDIATE is 'maybe': it takes 1, on, true or yes (on), or 0, off, false or no (off)"},
        {"PACKET_IO_CAPTURE_THREADS", "4 ",
         "PACKET_IO_CAPTURE_THREADS is '4 ': it takes a number of capture threads per device from 1 to 16, in "
         "digits alone"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        unsetenv("PACKET_IO_IMMEDIATE");
        unsetenv("PACKET_IO_CAPTURE_THREADS");
        setenv(r.name, r.text, 1);
        testing::internal::CaptureStdout();
        const int rc = dl_io_init(0, nullptr);
        fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(out, std::string("\033[1;31;40m[Error]") + r.message + "\033[0m\n");
        EXPECT_FALSE(pio_initialised.load());
        EXPECT_EQ(pcap_up_handle, nullptr);
    }
    unsetenv("PACKET_IO_IMMEDIATE");
    unsetenv("PACKET_IO_CAPTURE_THREADS");
}

