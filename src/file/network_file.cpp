#include "file/network_file.h"

#include "file/safe_output.h"
#include "network/network.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace plexa {
namespace {

const uint64_t fixed_part = 2 + 4 * 4; // the count and the four reals

// Items are written and read one at a time through a buffered stream, each as
// its bytes lowest-order first, built with shifts so that a big-endian machine
// writes and reads the same bytes.
void put_int16(std::FILE *f, int16_t value) {
    const uint16_t bits = static_cast<uint16_t>(value);
    const unsigned char bytes[2] = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8)};
    std::fwrite(bytes, 1, 2, f);
}

void put_float(std::FILE *f, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    const unsigned char bytes[4] = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
                                    static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
    std::fwrite(bytes, 1, 4, f);
}

bool get_int16(std::FILE *f, int16_t &value) {
    unsigned char bytes[2];
    if (std::fread(bytes, 1, 2, f) != 2) return false;
    value = static_cast<int16_t>(static_cast<uint16_t>(bytes[0] | bytes[1] << 8));
    return true;
}

// The destination is a plain address because the reals of the packed
// Network record sit at odd offsets, where no float reference may point.
bool get_float(std::FILE *f, void *value) {
    unsigned char bytes[4];
    if (std::fread(bytes, 1, 4, f) != 4) return false;
    const uint32_t bits = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                          uint32_t(bytes[3]) << 24;
    std::memcpy(value, &bits, 4);
    return true;
}

// Only regular files have a length to check the counts against.
bool regular_file_length(std::FILE *f, uint64_t &length) {
#if defined(_WIN32)
    struct _stat64 info;
    if (_fstat64(_fileno(f), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) return false;
#else
    struct stat info;
    if (fstat(fileno(f), &info) != 0 || !S_ISREG(info.st_mode)) return false;
#endif
    length = static_cast<uint64_t>(info.st_size);
    return true;
}

void write_network(std::FILE *f, const Network &net) {
    put_int16(f, net.LayerCount);
    for (int i = 0; i < net.LayerCount; ++i) put_int16(f, net.LayerSizes[i]);
    put_float(f, net.Momentum);
    put_float(f, net.LearningRate);
    put_float(f, net.Gain);
    put_float(f, net.Error);
    for (int l = 1; l < net.LayerCount; ++l) {
        const Layer &layer = *net.Layers[l];
        for (int j = 1; j <= net.LayerSizes[l]; ++j)
            for (int k = 0; k <= net.LayerSizes[l - 1]; ++k) put_float(f, layer.Weights[j][k]);
    }
}

// Everything before the weights: the counts, checked against the file's
// length before anything sized by them is allocated, and the four reals.
Network *read_head(std::FILE *f, uint64_t length) {
    int16_t count;
    if (!get_int16(f, count) || count < 1) return nullptr;
    if (length < fixed_part + 2 * uint64_t(count)) return nullptr;

    Network *net = new_record(count);
    if (!net) return nullptr;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) ok = get_int16(f, net->LayerSizes[i]);
    ok = ok && valid_shape(count, net->LayerSizes) && length >= network_file_length(count, net->LayerSizes) &&
         get_float(f, &net->Momentum) && get_float(f, &net->LearningRate) && get_float(f, &net->Gain) &&
         get_float(f, &net->Error);
    if (ok) return net;
    discard_network(net);
    return nullptr;
}

bool read_weights(std::FILE *f, Network &net) {
    for (int l = 1; l < net.LayerCount; ++l) {
        const Layer &layer = *net.Layers[l];
        for (int j = 1; j <= net.LayerSizes[l]; ++j)
            for (int k = 0; k <= net.LayerSizes[l - 1]; ++k)
                if (!get_float(f, &layer.Weights[j][k])) return false;
    }
    return true;
}

Network *read_network(std::FILE *f) {
    uint64_t length;
    if (!regular_file_length(f, length)) return nullptr;
    Network *net = read_head(f, length);
    if (!net) return nullptr;
    if (attach_layers(*net) && read_weights(f, *net)) return net;
    discard_network(net);
    return nullptr;
}

// Opening a pipe or some devices for reading waits for the other end, which
// might never come, and opening a pipe that has a writer lets it write into
// a pipe that is then closed unread, which kills it. So anything but a
// regular file is refused before it is opened; the open does not wait, and
// the file opened must be the one looked at.
std::FILE *open_regular_file(const char *path) {
#if defined(_WIN32)
    return std::fopen(path, "rb");
#else
    struct stat before, opened;
    if (stat(path, &before) != 0 || !S_ISREG(before.st_mode)) return nullptr;
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    const int flags = fcntl(fd, F_GETFL);
    std::FILE *f = nullptr;
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == before.st_dev &&
        opened.st_ino == before.st_ino && flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
        f = fdopen(fd, "rb");
    if (!f) ::close(fd);
    return f;
#endif
}

// A host may change the record after construction. The weights are written
// only while its counts still describe its layers; the walk stops at the
// output layer, so that a raised LayerCount is never followed past the end
// of Layers or LayerSizes.
bool shape_matches_layers(const Network &net) {
    if (net.LayerCount < 1 || !net.LayerSizes || !net.Layers || net.Layers[0] != net.InputLayer) return false;
    for (int l = 0; l < net.LayerCount; ++l) {
        const Layer *layer = net.Layers[l];
        if (!layer || (layer == net.OutputLayer) != (l == net.LayerCount - 1)) return false;
        const int16_t units = net.LayerSizes[l];
        if (units < 0 || units > max_units || layer->UnitCount != units) return false;
    }
    return true;
}

} // namespace

uint64_t network_file_length(int layer_count, const int16_t *sizes) {
    uint64_t weights = 0;
    for (int l = 1; l < layer_count; ++l) weights += uint64_t(sizes[l]) * (uint64_t(sizes[l - 1]) + 1);
    return fixed_part + 2 * uint64_t(layer_count) + 4 * weights;
}

bool save_network(const Network &net, const char *path) {
    if (!shape_matches_layers(net)) return false;
    SafeOutput output;
    std::FILE *f = output.open(path);
    if (!f) return false;
    std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
    write_network(f, net);
    return output.commit();
}

Network *load_network(const char *path) {
    std::FILE *f = open_regular_file(path);
    if (!f) return nullptr;
    std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
    Network *net = read_network(f);
    std::fclose(f);
    return net;
}

} // namespace plexa
