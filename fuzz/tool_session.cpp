/*
 * Runs the tool's commands for the fuzz targets, separates ordinary refusals from findings and
 * keeps the networks of one input from piling up. The linker sends the tool's calls to
 * GenerateNetwork and LoadNet through the wrappers at the end, which record each network in a
 * locked list. A target must call release_networks only once its commands have finished, because
 * that discards the networks they may still use.
 */
#include "tool_session.h"

#include "failure.h"
#include "network/network.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace plexa_fuzz {
namespace {

std::string make_scratch() {
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/plexa-tool-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    // The exit handler captures nothing, so the path must be static; built before the handler is
    // registered, it is destroyed only after the handler has run.
    static std::string directory;
    directory = pattern;
    std::atexit([] { std::filesystem::remove_all(directory); });
    return directory;
}

[[noreturn]] void finding(const char *what, const char *message) {
    std::fprintf(stderr, "%s: %s\n", what, message);
    std::abort();
}

// Every network made since the last release; folds and starts may ask from threads.
std::mutex networks_lock;
std::vector<Network *> networks;

Network *keep(Network *net) {
    const std::lock_guard<std::mutex> hold(networks_lock);
    if (net) networks.push_back(net);
    return net;
}

} // namespace

std::string scratch_path(const std::string &name) {
    static const std::string directory = make_scratch();
    return directory + "/" + name;
}

std::string write_scratch(const std::string &name, const std::uint8_t *data, std::size_t size) {
    const std::string path = scratch_path(name);
    std::FILE *file = std::fopen(path.c_str(), "wb");
    // An empty input passes, as fwrite then returns 0, and fclose is checked because buffered data
    // may fail to reach the file only there.
    if (!file || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) finding(path.c_str(), "cannot write");
    return path;
}

// A status other than 0 or a Failure counts as a refusal and gives false; any other standard
// exception aborts the fuzzer.
bool attempt(const char *what, const std::function<int()> &command) {
    try {
        return command() == 0;
    } catch (const plexa_cli::Failure &) {
        return false;
    } catch (const std::exception &error) {
        finding(what, error.what());
    }
}

void require(const char *what, const std::function<int()> &command) {
    try {
        if (command() != 0) finding(what, "a status other than 0");
    } catch (const plexa_cli::Failure &failure) {
        finding(what, failure.what());
    } catch (const std::exception &error) {
        finding(what, error.what());
    }
}

void release_networks() {
    const std::lock_guard<std::mutex> hold(networks_lock);
    for (Network *net : networks) plexa::discard_network(net);
    networks.clear();
}

} // namespace plexa_fuzz

// The fuzz targets link with --wrap for these two, so that every network the
// tool gets from the library passes through here.
extern "C" {
Network *__real_GenerateNetwork(int16_t, const int16_t *, float, float, float);
Network *__real_LoadNet(const char *);

Network *__wrap_GenerateNetwork(int16_t count, const int16_t *sizes, float momentum, float rate, float gain) {
    return plexa_fuzz::keep(__real_GenerateNetwork(count, sizes, momentum, rate, gain));
}

Network *__wrap_LoadNet(const char *path) { return plexa_fuzz::keep(__real_LoadNet(path)); }
}
