// Hostile input beyond the ordinary file tests: pipes and devices named as
// network files, counts that fall short of the file, saves that cannot
// complete, and networks at the limits of their sizes.
#include "failing_allocator.h"
#include "file/network_file.h"
#include "network/network.h"
#include "network_file_check.h"
#include "support.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using test::bits;

namespace {

class Hostile : public test::TemporaryDirectory {};
class LargeNetworks : public test::TemporaryDirectory {};
class Temporaries : public test::TemporaryDirectory {};
class Pipes : public test::TemporaryDirectory {};

Network *random_network(const std::vector<int16_t> &sizes, int16_t seed) {
    Network *net = GenerateNetwork(static_cast<int16_t>(sizes.size()), sizes.data(), 0.9f, 0.25f, 1.0f);
    InitializeRandoms(seed);
    RandomWeights(net);
    return net;
}

Bytes saved_bytes(Network *net, const std::string &path) {
    SaveNet(net, path.c_str());
    return test::read_file(path);
}

// Compares two files block by block: the large networks' files run to
// hundreds of megabytes.
bool same_contents(const std::string &a, const std::string &b) {
    std::FILE *fa = std::fopen(a.c_str(), "rb");
    std::FILE *fb = std::fopen(b.c_str(), "rb");
    bool same = fa && fb;
    static char block_a[1 << 16], block_b[1 << 16];
    while (same) {
        const std::size_t na = std::fread(block_a, 1, sizeof block_a, fa);
        const std::size_t nb = std::fread(block_b, 1, sizeof block_b, fb);
        same = na == nb && std::memcmp(block_a, block_b, na) == 0;
        if (na == 0) break;
    }
    if (fa) std::fclose(fa);
    if (fb) std::fclose(fb);
    return same;
}

// Runs body in a child process, which an alarm ends should it hang, and
// returns the child's wait status.
template <typename Body> int in_child(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

std::string status_text(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// 0 when SIGPIPE is neither blocked nor pending in the calling thread.
int sigpipe_state() {
    sigset_t blocked, pending;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    sigpending(&pending);
    return sigismember(&blocked, SIGPIPE) ? 2 : sigismember(&pending, SIGPIPE) ? 3 : 0;
}

// A save of a network larger than a pipe holds, killed by the file size
// limit part-way: what it leaves beside the target.
void kill_a_save_of(const std::string &target) {
    const int status = in_child([&] {
        struct rlimit small = {4096, 4096};
        std::signal(SIGXFSZ, SIG_DFL);
        setrlimit(RLIMIT_FSIZE, &small);
        SaveNet(random_network({128, 128, 128}, 4), target.c_str());
        return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status_text(status);
}

void age(const std::string &path, std::time_t seconds) {
    const std::time_t then = std::time(nullptr) - seconds;
    const struct timespec times[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

} // namespace

TEST_F(Hostile, PipesAndDevicesAreRefusedWithoutWaiting) {
    const std::string pipe = path("pipe.net");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // Opening a pipe for reading waits for a writer that never comes; the
    // alarm ends the test rather than letting it hang.
    alarm(20);
    for (const std::string &p : {pipe, std::string("/dev/zero"), std::string("/dev/urandom")}) {
        test::FailingAllocator counting(-1);
        EXPECT_EQ(LoadNet(p.c_str()), nullptr) << p;
        EXPECT_EQ(counting.live_blocks(), 0u) << p;
    }
    alarm(0);
}

// The format carries no check of its own: a layer count smaller than the one
// a file was written with reads the file as the smaller network that the
// count describes, followed by bytes that are ignored.
TEST_F(Hostile, LayerCountBelowTheFilesReadsTheNetworkItDescribes) {
    const Bytes full = saved_bytes(random_network({2, 2, 1}, 9), path("full.net"));
    ASSERT_EQ(full.size(), 60u);
    const struct {
        int16_t count;
        std::vector<int16_t> sizes;
    } cases[] = {{2, {2, 2}}, {1, {2}}};
    for (const auto &c : cases) {
        Bytes bytes = full;
        bytes[0] = static_cast<unsigned char>(c.count);
        test::write_file(path("short.net"), bytes);
        Network *net = LoadNet(path("short.net").c_str());
        ASSERT_NE(net, nullptr) << c.count;
        ASSERT_EQ(net->LayerCount, c.count);
        for (int l = 0; l < c.count; ++l) EXPECT_EQ(net->LayerSizes[l], c.sizes[l]) << c.count;
        const std::size_t length = plexa::network_file_length(c.count, c.sizes.data());
        EXPECT_EQ(saved_bytes(net, path("again.net")), Bytes(bytes.begin(), bytes.begin() + length)) << c.count;
    }
}

// Counts that claim the largest network a file can describe: the sizes are
// read into an array no longer than the file, and nothing more is allocated
// before the file's length refuses them.
TEST_F(Hostile, AllocationIsBoundedByTheFilesLength) {
    Bytes bytes = {0xFF, 0x7F};
    for (int l = 0; l < 32767; ++l) bytes.insert(bytes.end(), {0xFE, 0x7F});
    bytes.resize(bytes.size() + 16 + 4000, 0);
    test::write_file(path("claims.net"), bytes);
    test::FailingAllocator counting(-1);
    EXPECT_EQ(LoadNet(path("claims.net").c_str()), nullptr);
    EXPECT_EQ(counting.live_blocks(), 0u);
    EXPECT_LE(counting.largest_request(), bytes.size());
    EXPECT_LE(counting.allocations(), 2);
}

// The length of the largest describable file needs 48 bits: it is worked
// out in 64-bit arithmetic on every platform.
TEST(FileLength, LargestShapeDoesNotOverflow) {
    const std::vector<int16_t> sizes(32767, 32766);
    EXPECT_EQ(plexa::network_file_length(32767, sizes.data()), 140716014632960ull);
}

TEST_F(Hostile, SaveWhereNoFileCanBeMadeChangesNothing) {
    const Bytes good = saved_bytes(random_network({2, 2, 1}, 1), path("good.net"));
    const std::string paths[] = {
        path("good.net") + "/x.net", // a file where a directory should be
        "/proc/plexa-hardening-test.net", // a directory that takes no new files, even from root
    };
    for (const std::string &p : paths) {
        SaveNet(random_network({3, 3}, 2), p.c_str());
        EXPECT_FALSE(fs::exists(p)) << p;
    }
    SaveNet(random_network({3, 3}, 2), nullptr);
    EXPECT_EQ(test::read_file(path("good.net")), good);
    EXPECT_EQ(test::listing(dir), std::vector<std::string>{"good.net"});
}

// The new file cannot be made beside the old one, so the old one stays as it
// was, though it is itself writable.
TEST_F(Hostile, SaveIntoAReadOnlyDirectoryKeepsThePreviousFile) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
    const Bytes good = saved_bytes(random_network({2, 2, 1}, 1), path("good.net"));
    ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
    SaveNet(random_network({3, 3}, 2), path("good.net").c_str());
    SaveNet(random_network({3, 3}, 2), path("new.net").c_str());
    chmod(dir.c_str(), 0700);
    EXPECT_EQ(test::read_file(path("good.net")), good);
    EXPECT_EQ(test::listing(dir), std::vector<std::string>{"good.net"});
}

// A file system with no room left. .ci/hardening.sh mounts a small one and
// names it in PLEXA_SMALL_FS; the test is skipped without one.
TEST(FullFileSystem, SaveKeepsThePreviousFileAndLeavesNothingBehind) {
    const char *small = std::getenv("PLEXA_SMALL_FS");
    if (!small || !*small) GTEST_SKIP() << "PLEXA_SMALL_FS names no small file system";
    const std::string dir = std::string(small) + "/full-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string target = dir + "/good.net", filler = dir + "/filler";
    const Bytes good = saved_bytes(random_network({2, 2, 1}, 1), target);
    ASSERT_EQ(good.size(), 60u);

    std::FILE *f = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    static const char block[4096] = {};
    while (std::fwrite(block, 1, sizeof block, f) == sizeof block && std::fflush(f) == 0) {
    }
    std::fclose(f);

    Network *big = random_network({64, 64, 8}, 2);
    SaveNet(big, target.c_str());
    SaveNet(big, (dir + "/new.net").c_str());
    EXPECT_EQ(test::read_file(target), good);
    EXPECT_EQ(test::listing(dir), (std::vector<std::string>{"filler", "good.net"}));

    // With room again the same save goes through.
    std::remove(filler.c_str());
    SaveNet(big, target.c_str());
    EXPECT_EQ(test::read_file(target).size(), 18u + 6u + 4u * (64u * 65u + 8u * 65u));
    fs::remove_all(dir);
}

// Each of these networks is released at the end: they hold hundreds of
// megabytes, which the leak checker would otherwise scan at exit.
TEST_F(LargeNetworks, LayersOf4096UnitsTrainSaveAndLoad) {
    Network *net = random_network({4096, 4096, 4096, 2}, 21);
    ASSERT_NE(net, nullptr);
    std::vector<float> input(4096), output(2), target = {0.1f, 0.9f};
    for (int i = 0; i < 4096; ++i) input[i] = static_cast<float>(i % 13) * 0.125f - 0.75f;
    SimulateNet(net, input.data(), output.data(), target.data(), 1);
    EXPECT_NE(bits(net->Layers[3]->WeightDeltas[1][0]), 0u) << "the pattern trained the network";

    const std::string first = path("first.net"), second = path("second.net");
    SaveNet(net, first.c_str());
    EXPECT_EQ(fs::file_size(first), 134283298u);
    Network *loaded = LoadNet(first.c_str());
    ASSERT_NE(loaded, nullptr);
    SaveNet(loaded, second.c_str());
    EXPECT_TRUE(same_contents(first, second));

    std::vector<float> trained_output(2), loaded_output(2);
    SimulateNet(net, input.data(), trained_output.data(), target.data(), 0);
    SimulateNet(loaded, input.data(), loaded_output.data(), target.data(), 0);
    EXPECT_EQ(bits(trained_output[0]), bits(loaded_output[0]));
    EXPECT_EQ(bits(trained_output[1]), bits(loaded_output[1]));
    EXPECT_EQ(bits(GetError(net)), bits(GetError(loaded)));
    plexa::discard_network(net);
    plexa::discard_network(loaded);
}

// Shapes at the limits: 32766 units in a layer, and 32767 layers. Each is
// built, saved, and its file put through the fuzzer's checks: loaded, saved
// unchanged, trained, saved, loaded and saved again.
TEST_F(LargeNetworks, SizesAtTheLimitsAreAccepted) {
    const std::vector<int16_t> shapes[] = {
        {32766},
        {32766, 1},
        {1, 32766},
        {32766, 0, 32766},
        std::vector<int16_t>(32767, 0),
        std::vector<int16_t>(32767, 1),
    };
    for (const auto &sizes : shapes) {
        const std::string name = std::to_string(sizes.size()) + " layers, first of " + std::to_string(sizes[0]);
        Network *net = random_network(sizes, 5);
        ASSERT_NE(net, nullptr) << name;
        const Bytes bytes = saved_bytes(net, path("limit.net"));
        EXPECT_EQ(bytes.size(), plexa::network_file_length(net->LayerCount, sizes.data())) << name;
        EXPECT_EQ(plexa_check::check_network_file(bytes.data(), bytes.size(), dir), "") << name;
        plexa::discard_network(net);
    }
}

// What a killed save leaves is removed by the next save of the same target
// once nobody holds it and it has not changed for a minute; anything else
// beside the target is left alone.
TEST_F(Temporaries, SaveRemovesWhatAKilledSaveOfItsTargetLeft) {
    const struct {
        const char *name;
        const char *killed; // the target whose save was killed
        std::time_t age;    // of what it left, in seconds
        bool held;          // locked open by a live process
        bool removed;
    } cases[] = {
        {"left by a save of the target, a minute old", "good.net", 61, false, true},
        {"left by a save of the target, an hour old", "good.net", 3600, false, true},
        {"left a moment ago: it may still be on its way", "good.net", 0, false, false},
        {"held by a live process", "good.net", 3600, true, false},
        {"left by a save of another target", "good.net.old", 3600, false, false},
    };
    const Bytes fresh = saved_bytes(random_network({2, 2, 1}, 7), path("fresh.net"));
    for (const auto &c : cases) {
        test::write_file(path("good.net"), Bytes(10, 0));
        const std::vector<std::string> before = files();
        kill_a_save_of(path(c.killed));
        std::vector<std::string> after = files();
        ASSERT_EQ(after.size(), before.size() + 1) << c.name;
        std::string left;
        for (const std::string &name : after)
            if (std::find(before.begin(), before.end(), name) == before.end()) left = name;
        EXPECT_LE(left.size(), 71u) << c.name;
        age(path(left), c.age);
        const int holder = c.held ? open(path(left).c_str(), O_RDONLY) : -1;
        if (c.held) ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0) << c.name;

        SaveNet(LoadNet(path("fresh.net").c_str()), path("good.net").c_str());
        EXPECT_EQ(test::read_file(path("good.net")), fresh) << c.name;
        EXPECT_EQ(fs::exists(path(left)), !c.removed) << c.name;
        if (holder >= 0) close(holder);
        std::remove(path(left).c_str());
    }
}

// Names that another process or an earlier scheme could have planted beside
// the target, among them every name a counter from 0 would give: the save
// makes its own and leaves them alone.
TEST_F(Temporaries, PlantedFilesNeitherStopASaveNorAreTouched) {
    std::vector<std::string> planted;
    const std::string old_style = "good.net.tmp-" + std::to_string(getpid()) + "-";
    for (int n = 0; n < 100; ++n) planted.push_back(old_style + std::to_string(n));
    planted.push_back(".good.net.tmp");
    planted.push_back("good.net.tmp");
    for (const std::string &name : planted) test::write_file(path(name), Bytes(3, 0xEE));
    const Bytes good = saved_bytes(random_network({2, 2, 1}, 1), path("good.net"));
    ASSERT_EQ(good.size(), 60u);
    planted.push_back("good.net");
    std::sort(planted.begin(), planted.end());
    EXPECT_EQ(files(), planted);
    for (const std::string &name : planted)
        if (name != "good.net") EXPECT_EQ(test::read_file(path(name)), Bytes(3, 0xEE)) << name;
}

// Threads saving at once, two to one target and one to another: every save
// makes its own temporary, each target ends as one whole file, and nothing is
// left beside them.
TEST_F(Temporaries, ThreadsSavingAtOnce) {
    Network *a = random_network({8, 8, 2}, 1), *b = random_network({8, 8, 2}, 2), *c = random_network({3, 1}, 3);
    const Bytes bytes_a = saved_bytes(a, path("a.net")), bytes_b = saved_bytes(b, path("b.net"));
    const Bytes bytes_c = saved_bytes(c, path("c.net"));
    std::remove(path("a.net").c_str());
    std::remove(path("b.net").c_str());
    auto saves = [](Network *net, std::string target) {
        for (int i = 0; i < 50; ++i) SaveNet(net, target.c_str());
    };
    std::thread first(saves, a, path("shared.net")), second(saves, b, path("shared.net")),
        third(saves, c, path("c.net"));
    first.join();
    second.join();
    third.join();
    const Bytes shared = test::read_file(path("shared.net"));
    EXPECT_TRUE(shared == bytes_a || shared == bytes_b);
    EXPECT_EQ(test::read_file(path("c.net")), bytes_c);
    EXPECT_EQ(files(), (std::vector<std::string>{"c.net", "shared.net"}));
}

// A pipe as the target of a save or the file of a load. No case may wait
// for a peer that is not there, and no process, neither the host nor the
// pipe's other end, may die of SIGPIPE.
TEST_F(Pipes, SaveWritesAPipeOnlyWhileItHasAReader) {
    const std::string fifo = path("pipe.net");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char *name;
        bool reader;
        std::size_t read_before_closing; // 0: read everything
    } cases[] = {
        {"no reader", false, 0},
        {"a reader that reads it all", true, 0},
        {"a reader that goes away after 16 bytes", true, 16},
    };
    for (const auto &c : cases) {
        const int reader = c.reader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        const bool big = c.read_before_closing > 0; // fills the pipe, so that the save is left writing
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(10);
            if (reader >= 0) close(reader);
            SaveNet(big ? random_network({128, 128, 128}, 5) : test::file_example_network(), fifo.c_str());
            _exit(sigpipe_state());
        }
        Bytes got;
        if (reader >= 0) {
            struct pollfd ready = {reader, POLLIN, 0};
            unsigned char block[4096];
            while (poll(&ready, 1, 10000) == 1) {
                const std::size_t want = big ? c.read_before_closing - got.size() : sizeof block;
                const ssize_t n = read(reader, block, want);
                if (n <= 0) break;
                got.insert(got.end(), block, block + n);
                if (big && got.size() == c.read_before_closing) break;
            }
            close(reader);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": " << status_text(status);
        if (c.reader && !big) EXPECT_EQ(got, test::file_example_bytes()) << c.name;
        struct stat info;
        ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode)) << c.name;
    }
    EXPECT_EQ(files(), std::vector<std::string>{"pipe.net"});
}

// A load opens no pipe: a writer waiting for a reader goes on waiting,
// rather than being let in to write into a pipe that is closed unread.
TEST_F(Pipes, LoadLeavesAWaitingWriterAlone) {
    const std::string fifo = path("pipe.net");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        alarm(10);
        const int fd = open(fifo.c_str(), O_WRONLY);
        usleep(200000); // writes after the load is over
        const Bytes bytes = test::file_example_bytes();
        _exit(fd >= 0 && write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) ? 0 : 1);
    }
    usleep(100000); // the writer waits in its open
    EXPECT_EQ(LoadNet(fifo.c_str()), nullptr);
    usleep(300000);
    int status = 0;
    EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the writer is still waiting, not " << status_text(status);

    // A reader that does read lets it finish.
    const int reader = open(fifo.c_str(), O_RDONLY);
    unsigned char block[64];
    while (read(reader, block, sizeof block) > 0) {
    }
    close(reader);
    waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status_text(status);
}

