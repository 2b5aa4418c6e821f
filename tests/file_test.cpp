/*
 * Round-trip and failure tests for SaveNet and LoadNet. They pin the byte layout (a 16-bit layer
 * count, one 16-bit size per layer, four 32-bit reals, then the weights), so a file takes 18 + 2 ×
 * layers + 4 × weights bytes. The tests build or edit a network, save it under a temporary
 * directory, and judge the result by the bytes on disk, by the directory's listing and by loading
 * it again. A refused load must give null and leave no blocks allocated, while a failed save must
 * leave the earlier file and the directory unchanged. Tests that depend on POSIX limits, links,
 * modes and devices are compiled only outside Windows.
 */
#include "failing_allocator.h"
#include "file/safe_output.h"
#include "support.h"

#include <cmath>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>

#if !defined(_WIN32)
#include <csignal>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using test::bits;
using Bytes = std::vector<unsigned char>;

namespace {

using test::file_example_network;
// The reference for both directions: saves are compared with it and loads start from it. It is
// const, so a test that needs altered bytes works on its own copy.
const Bytes file_example_bytes = test::file_example_bytes();

// The base class supplies dir, path() and files(). GoogleTest builds a new fixture object for each
// test, so nothing kept in the fixture carries over from one test to the next.
class NetworkFile : public test::TemporaryDirectory {};

// The worked example's bytes under another layer count.
Bytes with_layer_count(int16_t count) {
    // Only the first two bytes change, low byte first: 30000 is 0x7530 and becomes 0x30, 0x75. The
    // sizes and reals stay put, so a count of 4 makes the two bytes after the third size, where
    // the first real begins, stand in the place of a fourth size.
    Bytes bytes = file_example_bytes;
    bytes[0] = static_cast<unsigned char>(count & 0xFF);
    bytes[1] = static_cast<unsigned char>((count >> 8) & 0xFF);
    return bytes;
}

// The file of a network of this shape with random weights.
Bytes saved_shape(const std::vector<int16_t> &sizes, const std::string &path) {
    // The layer count comes from the length of the list, which has to fit in 16 bits. The file
    // stays at the given path after the bytes are returned, and AllocationFailureDuringLoad relies
    // on that to load it again by name.
    Network *net = GenerateNetwork(static_cast<int16_t>(sizes.size()), sizes.data(), 0.9f, 0.25f, 1.0f);
    InitializeRandoms(3);
    RandomWeights(net);
    SaveNet(net, path.c_str());
    return test::read_file(path);
}

// Compares weights by bit pattern, because a NaN is unequal even to itself and 0.0 equals -0.0.
// The loops take their bounds from a for both networks, so b must have the same layer sizes. A
// failed ASSERT_EQ leaves only this helper, and the calling test goes on.
void expect_same_weights(const Network *a, const Network *b) {
    ASSERT_EQ(a->LayerCount, b->LayerCount);
    // Layer 0 has no incoming weights, so the walk starts at 1. Units count from 1 and k = 0 is
    // the bias weight, so a 2-2-1 network compares 2 × 3 + 1 × 3 = 9 weights.
    for (int l = 1; l < a->LayerCount; ++l)
        for (int j = 1; j <= a->LayerSizes[l]; ++j)
            for (int k = 0; k <= a->LayerSizes[l - 1]; ++k)
                EXPECT_EQ(bits(a->Layers[l]->Weights[j][k]), bits(b->Layers[l]->Weights[j][k]));
}

} // namespace

// The example's 60 bytes, whether the path names no file yet or a longer one,
// which is cut to the new length; no other file is left beside it.
TEST_F(NetworkFile, WorkedExampleBytes) {
    const struct {
        const char *name;
        Bytes before; // empty: no file
    } cases[] = {{"no file before", {}}, {"a longer file before", Bytes(1000, 0xAB)}};
    for (const auto &c : cases) {
        if (!c.before.empty()) test::write_file(path("example.net"), c.before);
        SaveNet(file_example_network(), path("example.net").c_str());
        EXPECT_EQ(test::read_file(path("example.net")), file_example_bytes) << c.name;
        // The listing is compared whole, so a temporary file left behind by the save fails the
        // test even when the target's bytes are right.
        EXPECT_EQ(files(), std::vector<std::string>{"example.net"}) << c.name;
        std::remove(path("example.net").c_str());
    }
}

// Checks the layout by arithmetic on three shapes: two layers, a single layer with no weights at
// all, and a middle layer with no units.
TEST_F(NetworkFile, LengthsAndOffsetsOfOtherShapes) {
    Network *two = test::make_network({3, 1}, 1.0f, 2.0f, 3.0f);
    two->Error = 4.0f;
    // The three constructor values, the error and this row together hold 1 to 8 in file order, so
    // a real written in the wrong place shows up as a wrong number at a known offset.
    test::set_row(two, 1, 1, {5.0f, 6.0f, 7.0f, 8.0f});
    SaveNet(two, path("two.net").c_str());
    const Bytes bytes = test::read_file(path("two.net"));
    // 2 bytes of count, 2 × 2 of sizes, 4 × 4 of reals and 4 × 4 of weights make 38. This is an
    // ASSERT because the loop below indexes up to byte 37.
    ASSERT_EQ(bytes.size(), 38u);
    for (int i = 0; i < 8; ++i) {
        const unsigned char *b = &bytes[6 + 4 * i]; // lowest-order byte first on every machine
        // Each byte is widened to uint32_t before its shift. Left as it is, an unsigned char is
        // promoted to int, and shifting a value of 128 or more by 24 would overflow the sign bit.
        const uint32_t value = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        EXPECT_EQ(test::from_bits(value), 1.0f + i) << "real at offset " << 6 + 4 * i;
    }

    SaveNet(test::make_network({4}), path("one.net").c_str());
    EXPECT_EQ(test::read_file(path("one.net")).size(), 20u);
    Network *one = LoadNet(path("one.net").c_str());
    ASSERT_NE(one, nullptr);
    // With one layer the same layer is both first and last, so the two pointers have to be equal.
    // Its file is 18 + 2 = 20 bytes, with nothing after the four reals.
    EXPECT_EQ(one->InputLayer, one->OutputLayer);

    Network *hollow = test::make_network({3, 0, 2});
    test::set_row(hollow, 2, 1, {0.5f});
    test::set_row(hollow, 2, 2, {-0.5f});
    SaveNet(hollow, path("hollow.net").c_str());
    // The empty middle layer contributes no rows, and each of the two units above it keeps only
    // its bias, so two weights are stored.
    EXPECT_EQ(test::read_file(path("hollow.net")).size(), 18u + 6u + 4u * 2u);
    Network *loaded = LoadNet(path("hollow.net").c_str());
    ASSERT_NE(loaded, nullptr);
    expect_same_weights(hollow, loaded);
}

// Bytes after the last weight are ignored.
TEST_F(NetworkFile, LoadGivesTheStoredFieldsAndFreshArrays) {
    Bytes longer = file_example_bytes;
    longer.insert(longer.end(), {1, 2, 3, 4, 5});
    const struct {
        const char *name;
        Bytes bytes;
    } cases[] = {{"the example", file_example_bytes}, {"five bytes after the last weight", longer}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(path("example.net"), c.bytes);
        Network *net = LoadNet(path("example.net").c_str());
        ASSERT_NE(net, nullptr);
        expect_same_weights(file_example_network(), net);
        EXPECT_EQ(net->Momentum, WORKED_MOMENTUM);
        EXPECT_EQ(net->LearningRate, WORKED_RATE);
        EXPECT_EQ(net->Gain, WORKED_GAIN);
        EXPECT_EQ(GetError(net), WORKED_FILE_ERROR);
        // Starts at a value the load cannot produce here, so the zero checked below must have been
        // written by GetOutput.
        float out = -1.0f;
        GetOutput(net, &out);
        EXPECT_EQ(bits(out), 0u);
        // Deltas are not part of the file, so they have to start at zero after a load. The next
        // check covers output 0 of a layer, the constant 1 that feeds the bias weights.
        EXPECT_EQ(bits(net->Layers[2]->WeightDeltas[1][1]), 0u);
        EXPECT_EQ(net->Layers[1]->Outputs[0], 1.0f);
        // The first network is still in use, so a second load of the same path has to build
        // another one instead of handing back the same pointer.
        EXPECT_NE(LoadNet(path("example.net").c_str()), net);
    }
}

TEST_F(NetworkFile, SaveLoadSaveIsByteIdenticalForEveryBitPattern) {
    Network *net = test::make_network({3, 4, 2}, 0.5f, 0.1f, 1.5f);
    InitializeRandoms(7);
    RandomWeights(net);
    const uint32_t patterns[] = {0x7FC00000u, 0xFFC12345u, 0x7FA00001u, 0x7F800000u,
                                 0xFF800000u, 0x80000000u, 0x00000001u, 0x7F7FFFFFu};
    for (int i = 0; i < 8; ++i) net->Layers[1 + i / 5]->Weights[1 + i % 2][i % 4] = test::from_bits(patterns[i]);
    // The error field is held to the same bit-for-bit rule as the weights, which is why it is read
    // back below through bits() and not compared as a float.
    net->Error = test::from_bits(0x7FC0BEEFu);
    SaveNet(net, path("first.net").c_str());
    Network *loaded = LoadNet(path("first.net").c_str());
    ASSERT_NE(loaded, nullptr);
    expect_same_weights(net, loaded);
    EXPECT_EQ(bits(loaded->Error), 0x7FC0BEEFu);
    SaveNet(loaded, path("second.net").c_str());
    // The second file comes from the loaded network, so equal bytes show that the load kept
    // everything the save writes.
    EXPECT_EQ(test::read_file(path("first.net")), test::read_file(path("second.net")));
}

TEST_F(NetworkFile, TrainingGoesOnAfterSavingAndLoadedNetworkStartsWithoutMomentum) {
    Network *net = test::worked_example_network();
    float out;
    SimulateNet(net, worked_input, &out, worked_target, 1);
    SaveNet(net, path("trained.net").c_str());
    Network *loaded = LoadNet(path("trained.net").c_str());
    // The same second step is run on both networks. They hold equal weights at this point and
    // differ only in the deltas left by the first step, which the file does not carry.
    SimulateNet(net, worked_input, &out, worked_target, 1);
    SimulateNet(loaded, worked_input, &out, worked_target, 1);
    // Without momentum the delta is the learning-rate term alone, so the
    // saved-and-loaded network's top bias moves by exactly that.
    const float before = worked_weights[6].after_first;
    // The sum is formed in long double and rounded to float once, at the cast. Adding in float
    // would also round, but the wider sum states plainly that the stored weight is the rounded
    // exact step.
    EXPECT_EQ(bits(loaded->Layers[2]->Weights[1][0]),
              bits(static_cast<float>((long double)loaded->Layers[2]->WeightDeltas[1][0] + before)));
    // The network that was never reloaded still has its earlier delta, so its momentum term must
    // take the same bias to a different value.
    EXPECT_NE(bits(loaded->Layers[2]->Weights[1][0]), bits(net->Layers[2]->Weights[1][0]));
}

TEST_F(NetworkFile, EveryTruncationIsRefused) {
    const Bytes originals[] = {file_example_bytes, saved_shape({3, 4, 0, 2, 5}, path("five-layers.net"))};
    // Weights are 4 × 4 for the second layer, none for the empty one, 2 × 1 above it and 5 × 3 at
    // the top, 33 in all, so the file is 18 + 10 + 132 = 160 bytes.
    ASSERT_EQ(originals[1].size(), 18u + 10u + 4u * (4u * 4u + 2u * 1u + 5u * 3u));
    for (const Bytes &whole : originals) {
        // Runs from the empty file to one byte short of the whole, so cuts fall inside the count,
        // the sizes, the reals and the weights as well as on their boundaries.
        for (std::size_t length = 0; length < whole.size(); ++length) {
            test::write_file(path("cut.net"), Bytes(whole.begin(), whole.begin() + length));
            // With -1 the allocator only counts and lets every request through. It is constructed
            // after the file is written, so its counts begin with the load.
            test::FailingAllocator counting(-1);
            EXPECT_EQ(LoadNet(path("cut.net").c_str()), nullptr) << whole.size() << " bytes cut to " << length;
            EXPECT_EQ(counting.live_blocks(), 0u) << whole.size() << " bytes cut to " << length;
        }
    }
}

TEST_F(NetworkFile, CountsThatDescribeNoNetworkAreRefused) {
    // The first four entries have exactly the length their form calls for, or are long enough to
    // read as one, so the count itself has to be rejected: 18 bytes suit zero layers, and 20 suit
    // one layer whatever its size. In the others the claimed counts ask for more than the file
    // holds.
    struct Case {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"zero layers", {0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"negative layer count", {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"negative unit count", {0x01, 0x00, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"32767 units", {0x01, 0x00, 0xFF, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"layer count beyond the file", {0x05, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"32000 units claimed in 20 bytes", {0x02, 0x00, 0x00, 0x7D, 0x00, 0x7D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"layer count one above the sizes written", with_layer_count(4)},
        {"layer count far beyond the file", with_layer_count(30000)},
        {"largest layer count beyond the file", with_layer_count(32767)},
    };
    for (const Case &c : cases) {
        test::write_file(path("bad.net"), c.bytes);
        test::FailingAllocator counting(-1);
        EXPECT_EQ(LoadNet(path("bad.net").c_str()), nullptr) << c.name;
        EXPECT_EQ(counting.live_blocks(), 0u) << c.name;
        // The counts must be checked against the file's length before memory is sized from them.
        // Two layers of 32000 units would otherwise ask for about 4 GB on the word of a 20-byte
        // file.
        EXPECT_LT(counting.largest_request(), 64u) << c.name;
    }
}

// Covers a path with no file, a directory, which some systems let a program open for reading, and
// an empty path.
TEST_F(NetworkFile, PathsThatAreNotNetworkFiles) {
    EXPECT_EQ(LoadNet(path("missing.net").c_str()), nullptr);
    EXPECT_EQ(LoadNet(dir.c_str()), nullptr);
    EXPECT_EQ(LoadNet(""), nullptr);
}

// Makes each allocation of a load fail in turn. The four shapes take different routes through
// construction: the usual one, a single layer, an empty middle layer and four layers.
TEST_F(NetworkFile, AllocationFailureDuringLoad) {
    test::write_file(path("2-2-1.net"), file_example_bytes);
    saved_shape({4}, path("4.net"));
    saved_shape({3, 0, 2}, path("3-0-2.net"));
    saved_shape({1, 3, 1, 2}, path("1-3-1-2.net"));
    for (const char *name : {"2-2-1.net", "4.net", "3-0-2.net", "1-3-1-2.net"}) {
        long total;
        {
            // A first load without failures tells how many allocations there are to break. The
            // inner block ends this counter before the failing allocators below are constructed,
            // while total outlives it.
            test::FailingAllocator counting(-1);
            ASSERT_NE(LoadNet(path(name).c_str()), nullptr) << name;
            total = counting.allocations();
        }
        // Failing allocation n lets the n before it succeed, so the load has to release exactly
        // those. At n = 0 there is nothing to release, and at total - 1 nearly the whole network.
        for (long n = 0; n < total; ++n) {
            test::FailingAllocator failing(n);
            EXPECT_EQ(LoadNet(path(name).c_str()), nullptr) << name << ", allocation " << n;
            EXPECT_EQ(failing.live_blocks(), 0u) << name << ", allocation " << n;
        }
    }
}

// The first path lacks its parent directory and the second is itself a directory. SaveNet's result
// is not looked at, so the listing is the evidence.
TEST_F(NetworkFile, SaveToAPathThatCannotBeWrittenChangesNothing) {
    SaveNet(file_example_network(), path("no-such-dir/x.net").c_str());
    EXPECT_TRUE(files().empty());
    SaveNet(file_example_network(), dir.c_str());
    EXPECT_TRUE(files().empty());
}

// A host that edits the record's counts after construction: the save would
// read past the layers' arrays, or write a file that no load accepts, so it
// writes nothing and the file stays as it was.
TEST_F(NetworkFile, SaveOfAnEditedRecordLeavesTheFileAsItWas) {
    // Some edits stay within the arrays: sizes 1-2-1 or a layer count of 2 describe a smaller
    // network that could be read without overrun. They must be refused as well, so checking bounds
    // alone is not enough; the counts have to agree with the layers.
    const struct {
        const char *name;
        void (*edit)(Network *);
    } cases[] = {
        {"a raised layer size", [](Network *net) { net->LayerSizes[1] = 3; }},
        {"a lowered layer size", [](Network *net) { net->LayerSizes[0] = 1; }},
        {"a negative layer size", [](Network *net) { net->LayerSizes[2] = -1; }},
        {"a size past the limit", [](Network *net) { net->LayerSizes[2] = 32767; }},
        {"a raised layer count", [](Network *net) { net->LayerCount = 4; }},
        {"a lowered layer count", [](Network *net) { net->LayerCount = 2; }},
        {"a layer count of 0", [](Network *net) { net->LayerCount = 0; }},
        {"a negative layer count", [](Network *net) { net->LayerCount = -3; }},
        {"no sizes", [](Network *net) { net->LayerSizes = nullptr; }},
        {"a unit count unlike its size", [](Network *net) { net->Layers[1]->UnitCount = 1; }},
    };
    // Differs from the example in both length and content, so a truncated, partly written or
    // completed save cannot pass for the untouched file.
    const Bytes before(100, 0x5A);
    for (const auto &c : cases) {
        test::write_file(path("good.net"), before);
        Network *net = file_example_network();
        c.edit(net);
        SaveNet(net, path("good.net").c_str());
        EXPECT_EQ(test::read_file(path("good.net")), before) << c.name;
        EXPECT_EQ(files(), std::vector<std::string>{"good.net"}) << c.name;
    }
}

// What a killed save leaves, made here under the name that save would have
// given it: the next save of the target removes it once nobody holds it open
// and it has not changed for a minute. Windows tells a held file by its
// refusal to be deleted, other systems by its lock.
TEST_F(NetworkFile, SaveRemovesAStaleTemporaryOfItsTarget) {
    namespace fs = std::filesystem;
    const struct {
        const char *name;
        std::chrono::seconds age;
        bool held;
        bool removed;
    } cases[] = {
        {"an hour old", std::chrono::seconds(3600), false, true},
        {"just made", std::chrono::seconds(0), false, false},
        {"an hour old, held open", std::chrono::seconds(3600), true, false},
    };
    uint64_t random = 0x0123456789ABCDEFull;
    for (const auto &c : cases) {
        // The number goes up with each case, so every leftover gets a name of its own.
        const std::string left = plexa::temporary_name(path("good.net"), random++);
        test::write_file(left, Bytes(7, 1));
        // Moves the time back from the file's own timestamp instead of sleeping, so one case is an
        // hour past the one-minute threshold and another is well inside it.
        fs::last_write_time(left, fs::last_write_time(left) - c.age);
        std::FILE *holder = c.held ? std::fopen(left.c_str(), "rb") : nullptr;
#if !defined(_WIN32)
        // The lock belongs to this open of the file, so another open conflicts with it even within
        // the same process. LOCK_NB makes a lock that cannot be had fail at once instead of
        // hanging the test.
        if (holder) ASSERT_EQ(flock(fileno(holder), LOCK_EX | LOCK_NB), 0);
#endif
        SaveNet(file_example_network(), path("good.net").c_str());
        EXPECT_EQ(test::read_file(path("good.net")), file_example_bytes) << c.name;
        EXPECT_EQ(fs::exists(left), !c.removed) << c.name;
        // The handle is closed before the removal because Windows refuses to delete a file that is
        // open.
        if (holder) std::fclose(holder);
        std::remove(left.c_str());
    }
}

#if !defined(_WIN32)

// A write that fails part-way, through the file size limit, leaves the
// previous file as it was and nothing beside it, wherever it fails: before
// the first byte, after one, after a block, or one byte short of the end.
TEST_F(NetworkFile, FailedSaveKeepsThePreviousFile) {
    const std::string target = path("good.net");
    test::write_file(target, file_example_bytes);
    Network *big = test::make_network({100, 100, 10});
    // 100 × 101 + 10 × 101 = 11110 weights, so the file is 24 + 44440 = 44464 bytes and the last
    // limit tried is 44463.
    const rlim_t length = 18 + 6 + 4 * (100 * 101 + 10 * 101);

    for (rlim_t limit : {rlim_t(0), rlim_t(1), rlim_t(4096), length - 1}) {
        struct rlimit saved;
        getrlimit(RLIMIT_FSIZE, &saved);
        // Going past the limit raises SIGXFSZ, whose default action ends the process. Once it is
        // ignored, the write fails with an error that SaveNet can handle.
        void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = saved;
        // Only the soft limit is lowered. An unprivileged process may raise that again up to the
        // hard limit, but could not restore a lowered hard limit.
        small.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &small);
        SaveNet(big, target.c_str());
        // The limit is put back before the signal's handling, and both before the checks, so that
        // no output of the test itself runs into the limit.
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);

        EXPECT_EQ(test::read_file(target), file_example_bytes) << "limit " << limit;
        EXPECT_EQ(files(), std::vector<std::string>{"good.net"}) << "limit " << limit;
    }
    // The same network and target succeed without the limit, which ties the failures above to the
    // limit and not to the network.
    SaveNet(big, target.c_str());
    EXPECT_EQ(test::read_file(target).size(), length) << "with no limit the save goes through";
}

TEST_F(NetworkFile, SymbolicLinkStaysALink) {
    const std::string real = path("real.net"), link = path("link.net");
    test::write_file(real, Bytes(100, 0));
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    SaveNet(file_example_network(), link.c_str());
    struct stat info;
    // lstat reports on the link itself, where stat would follow it and describe the file behind
    // it.
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(test::read_file(real), file_example_bytes);
}

// Names up to the file system's limit of 255 bytes, which a suffix on the
// target's name would push past it; each is saved new and then replaced.
TEST_F(NetworkFile, NamesOfAnyLegalLengthAreSaved) {
    // The loop stops at 127 characters, 254 bytes, and the added x below brings the name to the
    // full 255. Cutting such a name at an odd byte would split a character.
    std::string accented;
    while (accented.size() < 254) accented += "\xC3\xA9"; // é, two bytes each
    const std::string names[] = {"a", std::string(200, 'n'), std::string(243, 'n'), std::string(244, 'n'),
                                 std::string(250, 'n'), std::string(255, 'n'), accented + "x",
                                 std::string(250, '.') + ".tmp"};
    Network *other = test::make_network({3, 1});
    for (const std::string &name : names) {
        const std::string target = path(name);
        // The two networks give files of 38 and 60 bytes, so the second check can pass only if the
        // existing file was really replaced.
        SaveNet(other, target.c_str());
        EXPECT_EQ(test::read_file(target).size(), 38u) << name.size() << " bytes";
        SaveNet(file_example_network(), target.c_str());
        EXPECT_EQ(test::read_file(target), file_example_bytes) << name.size() << " bytes";
        EXPECT_EQ(files(), std::vector<std::string>{name}) << name.size() << " bytes";
        std::remove(target.c_str());
    }
}

// A link whose file does not exist yet is followed to the path at the end
// of its chain, and the file is made there as any other save makes it: a
// save that fails part-way leaves nothing there, and one that succeeds the
// whole file. The link stays a link.
TEST_F(NetworkFile, DanglingSymbolicLinkIsSavedAtItsTarget) {
    const struct {
        const char *name;
        std::string contents; // of link.net; a leading "/" stands for the directory
        std::string end;       // the file made, empty when none can be
    } cases[] = {
        {"to a file beside it", "real.net", "real.net"},
        {"by an absolute path", "/real.net", "real.net"},
        {"into a subdirectory", "sub/real.net", "sub/real.net"},
        {"through a second link", "mid.net", "real.net"},
        {"into a directory that does not exist", "nowhere/real.net", ""},
        {"to itself", "link.net", ""},
    };
    for (const auto &c : cases) {
        // An absolute link needs the temporary directory's path, known only at run time. The other
        // contents are relative and are resolved from the directory that holds the link.
        const std::string contents = c.contents[0] == '/' ? dir + c.contents : c.contents;
        ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
        ASSERT_EQ(symlink("real.net", path("mid.net").c_str()), 0);
        ASSERT_EQ(symlink(contents.c_str(), path("link.net").c_str()), 0);
        // Taken once the links are in place, as the baseline for both saves: the failed one must
        // match it exactly and the successful one may add a single file.
        const std::vector<std::string> links = files();

        struct rlimit saved, small;
        getrlimit(RLIMIT_FSIZE, &saved);
        small = saved;
        // 16 bytes is less than the 60 the example needs, so a save that reaches the writing stage
        // fails part-way.
        small.rlim_cur = 16;
        void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
        setrlimit(RLIMIT_FSIZE, &small);
        SaveNet(file_example_network(), path("link.net").c_str());
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        EXPECT_EQ(files(), links) << c.name << ": a failed save makes nothing";
        EXPECT_TRUE(test::listing(path("sub")).empty()) << c.name << ": a failed save makes nothing";

        SaveNet(file_example_network(), path("link.net").c_str());
        struct stat info;
        ASSERT_EQ(lstat(path("link.net").c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode)) << c.name;
        if (!c.end.empty()) EXPECT_EQ(test::read_file(path(c.end)), file_example_bytes) << c.name;
        const std::size_t made = c.end.empty() ? 0 : 1;
        // Counts both directories, so a stray temporary file is noticed whether it lies beside the
        // link or beside the link's target.
        EXPECT_EQ(files().size() + test::listing(path("sub")).size(), links.size() + made) << c.name;
        std::remove(path("link.net").c_str());
        std::remove(path("mid.net").c_str());
        // The saved file may lie in the subdirectory and rmdir removes only an empty one, so it
        // goes first. A directory left over would make the next case's mkdir fail.
        if (!c.end.empty()) std::remove(path(c.end).c_str());
        rmdir(path("sub").c_str());
    }
}

TEST_F(NetworkFile, KeepsThePermissionsOfTheFileItReplaces) {
    const std::string target = path("shared.net");
    test::write_file(target, Bytes(10, 0));
    // chmod sets the mode exactly, whereas a mode given at creation is narrowed by the process's
    // umask. The check below masks with 0777 to drop the file type bits.
    chmod(target.c_str(), 0640);
    SaveNet(file_example_network(), target.c_str());
    struct stat info;
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(NetworkFile, DevicesAreWrittenDirectly) {
    SaveNet(file_example_network(), "/dev/null");
    // Every write to this device fails for lack of space, so this call exercises a failed direct
    // write; the test only needs it to return.
    SaveNet(file_example_network(), "/dev/full");
    struct stat info;
    ASSERT_EQ(stat("/dev/null", &info), 0);
    // Renaming a finished file over the path would turn the device into a regular file, if
    // permissions allowed it. Reading the device gives no bytes, so the load below is refused like
    // an empty file.
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    EXPECT_EQ(LoadNet("/dev/null"), nullptr);
}

TEST_F(NetworkFile, UnreadableFileIsRefused) {
    // Permission bits do not stop root from opening a file, so the load would succeed there and
    // the check would mean nothing.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    test::write_file(path("locked.net"), file_example_bytes);
    chmod(path("locked.net").c_str(), 0);
    EXPECT_EQ(LoadNet(path("locked.net").c_str()), nullptr);
}

#endif
