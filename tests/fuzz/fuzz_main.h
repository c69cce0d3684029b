// SPDX-License-Identifier: BSD-3-Clause
// The entry point of a fuzz target, and a main that replays inputs without
// libFuzzer: each argument is a file, or a directory whose files are replayed
// in name order. Built into the normal test suite so that every kept input
// (regressions and seeds) runs under whatever sanitizer that build has.
#ifndef TESTS_FUZZ_MAIN_H
#define TESTS_FUZZ_MAIN_H

#include <stddef.h>
#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#ifdef PIO_FUZZ_REPLAY_MAIN
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

static int pio_fuzz_replay_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An exactly sized heap copy, as libFuzzer hands its inputs over.
    auto *copy = new uint8_t[bytes.empty() ? 1 : bytes.size()];
    if (!bytes.empty())
        memcpy(copy, bytes.data(), bytes.size());
    LLVMFuzzerTestOneInput(copy, bytes.size());
    delete[] copy;
    return 0;
}

int main(int argc, char **argv)
{
    int inputs = 0, errors = 0;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        struct stat st;
        if (stat(arg.c_str(), &st) != 0) {
            fprintf(stderr, "no such input: %s\n", arg.c_str());
            errors++;
            continue;
        }
        std::vector<std::string> files;
        if (S_ISDIR(st.st_mode)) {
            if (DIR *d = opendir(arg.c_str())) {
                while (dirent *e = readdir(d))
                    if (e->d_name[0] != '.')
                        files.push_back(arg + "/" + e->d_name);
                closedir(d);
            }
            std::sort(files.begin(), files.end());
        } else {
            files.push_back(arg);
        }
        for (auto &f : files) {
            errors += pio_fuzz_replay_file(f);
            inputs++;
        }
    }
    // Each input that crashed or failed its checks has aborted before this.
    printf("replayed %d inputs, %d unreadable\n", inputs, errors);
    return errors ? 1 : 0;
}
#endif

#endif
