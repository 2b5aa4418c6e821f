#include "file/safe_output.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace plexa {
namespace {

#if defined(_WIN32)

bool is_other_than_regular(const std::string &path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0;
}

int create_exclusive(const std::string &path, const std::string & /*target*/) {
    return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}

bool sync_file(std::FILE *stream) { return _commit(_fileno(stream)) == 0; }

bool move_into_place(const std::string &from, const std::string &to) {
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

int process_id() { return _getpid(); }

// Symbolic links are rare on Windows and MoveFileEx replaces the link itself.
std::string resolve_target(const char *path) { return path; }

#else

bool is_other_than_regular(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode);
}

// The new file takes the old file's permissions, or those a plain create
// would give it.
int create_exclusive(const std::string &path, const std::string &target) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    struct stat info;
    if (fd >= 0 && stat(target.c_str(), &info) == 0) (void)fchmod(fd, info.st_mode & 07777);
    return fd;
}

bool sync_file(std::FILE *stream) { return fsync(fileno(stream)) == 0; }

bool move_into_place(const std::string &from, const std::string &to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

int process_id() { return static_cast<int>(getpid()); }

// A symbolic link stays a link: the file it points to is the one replaced.
// A dangling link resolves to nothing and is written through.
std::string resolve_target(const char *path) {
    struct stat info;
    if (lstat(path, &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    char *resolved = realpath(path, nullptr);
    if (!resolved) return std::string();
    std::string target = resolved;
    std::free(resolved);
    return target;
}

#endif

} // namespace

SafeOutput::~SafeOutput() {
    if (!stream_) return;
    std::fclose(stream_);
    if (!temporary_.empty()) std::remove(temporary_.c_str());
}

std::FILE *SafeOutput::open(const char *path) {
    target_ = resolve_target(path);
    if (target_.empty() || is_other_than_regular(target_)) {
        target_ = path;
        return stream_ = std::fopen(path, "wb");
    }
    static unsigned attempt = 0;
    for (int tries = 0; tries < 100; ++tries) {
        const std::string name = target_ + ".tmp-" + std::to_string(process_id()) + "-" + std::to_string(attempt++);
        const int fd = create_exclusive(name, target_);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return nullptr;
#if defined(_WIN32)
        stream_ = _fdopen(fd, "wb");
        if (!stream_) _close(fd);
#else
        stream_ = fdopen(fd, "wb");
        if (!stream_) ::close(fd);
#endif
        if (!stream_) {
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
