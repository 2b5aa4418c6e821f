#if defined(_WIN32)
#define _CRT_RAND_S // rand_s, before anything includes stdlib.h
#endif

#include "file/safe_output.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <climits>
#include <dirent.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>
#endif

namespace plexa {
namespace {

const std::size_t readable_part = 32;
const std::time_t stale_after_seconds = 60;
const char *const temporary_suffix = ".tmp";

#if defined(_WIN32)
const char *const separators = "/\\:";
#else
const char *const separators = "/";
#endif

std::string hex(uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4) text[i] = digits[value & 15];
    return text;
}

// FNV-1a: tells apart targets whose names share the readable part.
uint64_t name_hash(const std::string &name) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

std::string directory_of(const std::string &path) {
    const std::string::size_type cut = path.find_last_of(separators);
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string name_of(const std::string &path) { return path.substr(directory_of(path).size()); }

// Everything in a temporary's name but the random part: which target it
// belongs to. Only ASCII letters, digits and ._- are kept from the target's
// name, so that the name is valid in every encoding and cut nowhere odd.
std::string temporary_stem(const std::string &target) {
    const std::string name = name_of(target);
    std::string readable = name.substr(0, readable_part);
    for (char &c : readable) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '_' || c == '-';
        if (!plain) c = '_';
    }
    return "." + readable + "." + hex(name_hash(name)) + ".";
}

bool is_temporary_of(const std::string &entry, const std::string &stem) {
    const std::size_t suffix = std::char_traits<char>::length(temporary_suffix);
    return entry.size() == stem.size() + 16 + suffix && entry.compare(0, stem.size(), stem) == 0 &&
           entry.compare(entry.size() - suffix, suffix, temporary_suffix) == 0;
}

bool old_enough(std::time_t modified) { return std::time(nullptr) - modified >= stale_after_seconds; }

#if defined(_WIN32)

bool random_bits(uint64_t &value) {
    unsigned int high, low;
    if (rand_s(&high) != 0 || rand_s(&low) != 0) return false;
    value = uint64_t(high) << 32 | low;
    return true;
}

bool is_other_than_regular(const std::string &path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0;
}

std::FILE *open_directly(const std::string &path) { return std::fopen(path.c_str(), "wb"); }

int create_exclusive(const std::string &path, const std::string & /*target*/) {
    return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}

std::FILE *stream_of(int fd) {
    std::FILE *stream = _fdopen(fd, "wb");
    if (!stream) _close(fd);
    return stream;
}

bool sync_file(std::FILE *stream) { return _commit(_fileno(stream)) == 0; }

bool move_into_place(const std::string &from, const std::string &to) {
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// Symbolic links are rare on Windows and MoveFileEx replaces the link itself.
std::string resolve_target(const char *path) { return path; }

std::time_t file_time(const FILETIME &time) {
    const uint64_t ticks = uint64_t(time.dwHighDateTime) << 32 | time.dwLowDateTime;
    return static_cast<std::time_t>(ticks / 10000000 - 11644473600ull);
}

// A file that a process holds open cannot be deleted, so the delete itself
// tells a stale temporary from one being written.
void remove_stale_temporaries(const std::string &target) {
    const std::string directory = directory_of(target), stem = temporary_stem(target);
    WIN32_FIND_DATAA entry;
    const HANDLE search = FindFirstFileA((directory + stem + "*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (is_temporary_of(entry.cFileName, stem) && old_enough(file_time(entry.ftLastWriteTime)))
            DeleteFileA((directory + entry.cFileName).c_str());
    } while (FindNextFileA(search, &entry));
    FindClose(search);
}

#else

bool random_bits(uint64_t &value) {
    unsigned char *bytes = reinterpret_cast<unsigned char *>(&value);
    std::size_t have = 0;
    while (have < sizeof value) {
        const ssize_t got = getrandom(bytes + have, sizeof value - have, 0);
        if (got < 0 && errno != EINTR) return false;
        if (got > 0) have += static_cast<std::size_t>(got);
    }
    return true;
}

bool is_other_than_regular(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

// The open does not wait: a pipe with no reader fails at once (ENXIO). Once
// open, writes may block as usual, since then there is a reader. A target
// that became a regular file since it was looked at is refused, as writing
// it in place would not be atomic.
std::FILE *open_directly(const std::string &path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info;
    const int flags = fcntl(fd, F_GETFL);
    std::FILE *stream = nullptr;
    if (fstat(fd, &info) == 0 && !S_ISREG(info.st_mode) && flags >= 0 &&
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
        stream = fdopen(fd, "wb");
    if (!stream) ::close(fd);
    return stream;
}

// The new file is created with the old file's permissions, or those a plain
// create would give it; the umask can only narrow them, so the file is never
// wider than it ends up, and they are restored exactly once it is open. The
// lock tells other saves that the file has a live owner; where the file
// system has no locks, stale temporaries are simply never taken for stale.
int create_exclusive(const std::string &path, const std::string &target) {
    struct stat old;
    const bool replaces = stat(target.c_str(), &old) == 0;
    const mode_t mode = replaces ? old.st_mode & 0777 : 0666;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fd;
    (void)flock(fd, LOCK_EX | LOCK_NB);
    struct stat made;
    if (replaces && fstat(fd, &made) == 0 && (made.st_mode & 07777) != (old.st_mode & 07777))
        (void)fchmod(fd, old.st_mode & 07777);
    return fd;
}

std::FILE *stream_of(int fd) {
    std::FILE *stream = fdopen(fd, "wb");
    if (!stream) ::close(fd);
    return stream;
}

bool sync_file(std::FILE *stream) { return fsync(fileno(stream)) == 0; }

bool move_into_place(const std::string &from, const std::string &to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool read_link(const std::string &path, std::string &contents) {
    char buffer[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return false;
    contents.assign(buffer, static_cast<std::size_t>(length));
    return true;
}

// A symbolic link stays a link: the path at the end of its chain is the one
// replaced, whether a file is there yet or not (a dangling link). A chain
// that loops gives an empty path.
std::string resolve_target(const char *path) {
    const int most_links = 40; // the kernel's own limit on a chain
    std::string current = path, next;
    for (int hops = 0; hops <= most_links; ++hops) {
        struct stat info;
        if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
        if (!read_link(current, next)) return std::string();
        current = next[0] == '/' ? next : directory_of(current) + next;
    }
    return std::string();
}

// A temporary that can be locked has no live owner. The owner takes its
// lock straight after creating it; the age keeps a save that is between the
// two steps from losing its file.
bool is_stale(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    const bool stale = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
                       old_enough(info.st_mtime) && flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return stale;
}

void remove_stale_temporaries(const std::string &target) {
    const std::string directory = directory_of(target), stem = temporary_stem(target);
    DIR *listing = opendir(directory.empty() ? "." : directory.c_str());
    if (!listing) return;
    while (const dirent *entry = readdir(listing)) {
        const std::string path = directory + entry->d_name;
        if (is_temporary_of(entry->d_name, stem) && is_stale(path)) ::unlink(path.c_str());
    }
    closedir(listing);
}

#endif

std::string new_temporary_name(const std::string &target) {
    uint64_t random;
    return random_bits(random) ? temporary_name(target, random) : std::string();
}

} // namespace

std::string temporary_name(const std::string &target, uint64_t random) {
    return directory_of(target) + temporary_stem(target) + hex(random) + temporary_suffix;
}

#if defined(_WIN32)

// Windows has no SIGPIPE: a write to a closed pipe just fails.
QuietPipes::QuietPipes() {}
QuietPipes::~QuietPipes() {}

#else

QuietPipes::QuietPipes() {
    sigset_t pipe, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &saved_mask_);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

QuietPipes::~QuietPipes() {
    sigset_t pipe, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (!was_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        const struct timespec now = {0, 0};
        while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
}

#endif

SafeOutput::~SafeOutput() {
    if (!stream_) return;
    std::fclose(stream_);
    if (!temporary_.empty()) std::remove(temporary_.c_str());
}

std::FILE *SafeOutput::open(const char *path) {
    target_ = resolve_target(path);
    if (target_.empty()) return nullptr;
    if (is_other_than_regular(target_)) return stream_ = open_directly(target_);
    remove_stale_temporaries(target_);
    for (int tries = 0; tries < 8; ++tries) {
        const std::string name = new_temporary_name(target_);
        if (name.empty()) return nullptr;
        const int fd = create_exclusive(name, target_);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return nullptr;
        if (!(stream_ = stream_of(fd))) {
            std::remove(name.c_str());
            return nullptr;
        }
        temporary_ = name;
        return stream_;
    }
    return nullptr;
}

bool SafeOutput::commit() {
    std::FILE *stream = stream_;
    stream_ = nullptr;
    bool written = std::fflush(stream) == 0 && !std::ferror(stream);
    if (written && !temporary_.empty()) written = sync_file(stream);
    written = std::fclose(stream) == 0 && written;
    if (temporary_.empty()) return written;
    if (written && move_into_place(temporary_, target_)) return true;
    std::remove(temporary_.c_str());
    return false;
}

} // namespace plexa
