#include "files.h"

#include "failure.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace plexa_cli {
namespace {

const char *const check_directory = "is the directory there and writable?";

// The system's word for a failed write (such as a full disk), when it gave one.
std::string write_failure_reason() { return errno ? std::generic_category().message(errno) : check_directory; }

// A symbolic link stays a link: the file it points to is the one replaced.
// A dangling link resolves to nothing and is written through.
std::string resolve_target(const std::string &path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    char *resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return std::string();
    std::string target = resolved;
    std::free(resolved);
    return target;
}

// What a path that is not a regular file names, or empty if it is one or
// names nothing yet.
std::string kind_other_than_regular(const std::string &path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return {};
    if (S_ISDIR(info.st_mode)) return "a directory";
    if (S_ISCHR(info.st_mode)) return "a character device";
    if (S_ISBLK(info.st_mode)) return "a block device";
    if (S_ISFIFO(info.st_mode)) return "a pipe";
    if (S_ISSOCK(info.st_mode)) return "a socket";
    return "not a regular file";
}

std::string not_regular_message(const std::string &path, const std::string &what, const std::string &kind) {
    return fmt::format("{}: cannot write {} to {}; name a regular file", path, what.empty() ? "a file" : what, kind);
}

// A file as the kernel knows it, or, for one not made yet, its absolute path
// with the links of its directories resolved.
struct Identity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;

    bool operator==(const Identity &other) const {
        if (exists != other.exists) return false;
        return exists ? device == other.device && inode == other.inode : path == other.path;
    }
};

Identity identify(const std::string &path) {
    Identity identity;
    struct stat info;
    if (path == "-" ? fstat(STDIN_FILENO, &info) == 0 : stat(path.c_str(), &info) == 0) {
        identity.exists = true;
        identity.device = info.st_dev;
        identity.inode = info.st_ino;
        return identity;
    }
    std::error_code error;
    identity.path = std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error).string();
    return identity;
}

// The new file has the old file's permissions from the start, or those a
// plain create would give it.
int create_exclusive(const std::string &name, const std::string &target) {
    struct stat info;
    const mode_t mode = stat(target.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0666;
    return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
}

// A name beside the target that no one can guess, as the library names its
// own: a dot, at most 32 bytes of the target's name, 64 random bits and
// ".tmp", which fits in a directory whatever the target's length.
std::string temporary_beside(const std::string &target) {
    const std::filesystem::path path(target);
    uint64_t random = 0;
    for (size_t have = 0; have < sizeof random;) {
        const ssize_t got = getrandom(reinterpret_cast<char *>(&random) + have, sizeof random - have, 0);
        if (got < 0 && errno != EINTR) return {};
        if (got > 0) have += size_t(got);
    }
    const std::string stem = path.filename().string().substr(0, 32);
    return (path.parent_path() / fmt::format(".{}.{:016x}.tmp", stem, random)).string();
}

// A fresh file beside the target, under a name no other file has; null if
// none can be made.
std::FILE *open_beside(const std::string &target, std::string &name) {
    for (int tries = 0; tries < 100; ++tries) {
        name = temporary_beside(target);
        if (name.empty()) return nullptr;
        const int fd = create_exclusive(name, target);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return nullptr;
        std::FILE *stream = fdopen(fd, "wb");
        if (stream) return stream;
        ::close(fd);
        std::remove(name.c_str());
        return nullptr;
    }
    return nullptr;
}

// The new file is made in the target's directory, which must therefore
// take it; a directory that does not exist or refuses a file is told before any work.
void check_directory_writable(const NamedFile &output) {
    const std::string target = resolve_target(output.path);
    std::string directory = std::filesystem::path(target.empty() ? output.path : target).parent_path().string();
    if (directory.empty()) directory = ".";
    // A file made and removed at once: permissions alone miss a read-only file
    // system, and say nothing for root.
    std::string probe = directory + "/.plexa-probe-XXXXXX";
    const int descriptor = mkstemp(probe.data());
    if (descriptor < 0)
        throw Failure(fmt::format("{}: cannot write {} in {} ({})", output.path, output.what.empty() ? "a file" : output.what,
                                  directory, std::generic_category().message(errno)));
    close(descriptor);
    unlink(probe.c_str());
}

} // namespace

OutputFile::OutputFile(const std::string &path, const std::string &what)
    : path_(path), what_(what), target_(resolve_target(path)) {
    if (target_.empty()) { // a dangling link: the file made is the one it names
        target_ = name_ = path;
        stream_ = std::fopen(path.c_str(), "wb");
        if (!stream_) throw Failure(failure(std::generic_category().message(errno)));
        return;
    }
    const std::string kind = kind_other_than_regular(target_);
    if (!kind.empty()) throw Failure(not_regular_message(path, what, kind));
    stream_ = open_beside(target_, temporary_);
    name_ = temporary_;
    if (!stream_) throw Failure(failure(check_directory));
}

OutputFile::~OutputFile() {
    if (!stream_) return;
    std::fclose(stream_);
    if (!temporary_.empty()) std::remove(temporary_.c_str());
}

std::string OutputFile::failure(const std::string &reason) const {
    return fmt::format("{}: cannot write{}{} ({})", path_, what_.empty() ? "" : " ", what_, reason);
}

void OutputFile::write(const std::string &text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size() || std::fflush(stream_) != 0)
        throw Failure(failure(write_failure_reason()));
}

void OutputFile::commit() {
    std::FILE *stream = stream_;
    stream_ = nullptr;
    errno = 0;
    bool written = std::fflush(stream) == 0 && !std::ferror(stream);
    if (written && !temporary_.empty()) written = fsync(fileno(stream)) == 0;
    written = std::fclose(stream) == 0 && written;
    if (!written) {
        const std::string reason = write_failure_reason();
        if (!temporary_.empty()) std::remove(temporary_.c_str());
        throw Failure(failure(reason));
    }
    if (temporary_.empty() || std::rename(temporary_.c_str(), target_.c_str()) == 0) return;
    const std::string reason = std::generic_category().message(errno);
    std::remove(temporary_.c_str());
    throw Failure(failure(reason));
}

void write_file(const std::string &path, const std::string &text, const std::string &what) {
    OutputFile file(path, what);
    file.write(text);
    file.commit();
}

bool same_file(const std::string &a, const std::string &b) { return identify(a) == identify(b); }

void check_outputs(const std::vector<NamedFile> &inputs, const std::vector<NamedFile> &outputs) {
    std::vector<std::pair<const NamedFile *, Identity>> seen;
    for (const NamedFile &input : inputs) seen.emplace_back(&input, identify(input.path));
    for (const NamedFile &output : outputs) {
        const std::string kind = kind_other_than_regular(output.path);
        if (!kind.empty()) throw Failure(not_regular_message(output.path, output.what, kind));
        check_directory_writable(output);
        const Identity identity = identify(output.path);
        for (const auto &[other, other_identity] : seen)
            if (identity == other_identity)
                throw Failure(fmt::format("{}: {} would overwrite {} ({}); name another file", output.path, output.what,
                                          other->what, other->path == "-" ? "standard input" : other->path));
        seen.emplace_back(&output, identity);
    }
}

} // namespace plexa_cli
