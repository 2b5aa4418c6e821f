// libFuzzer entry point: each input is a network file handed to LoadNet.
#include "network_file_check.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string scratch;

void remove_scratch() {
    for (const char *name : {"input.net", "first.net", "second.net", "third.net"})
        std::remove((scratch + "/" + name).c_str());
    rmdir(scratch.c_str());
}

// Saving syncs every file to its device, so the working files go to memory
// when the machine has a RAM file system.
std::string make_scratch() {
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/plexa-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    scratch = name.data();
    std::atexit(remove_scratch);
    return scratch;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static const std::string dir = make_scratch();
    const std::string failure = plexa_check::check_network_file(data, size, dir);
    if (!failure.empty()) {
        std::fprintf(stderr, "network file check failed: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}
