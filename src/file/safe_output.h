// A stream for writing a file that either replaces the old file completely or
// leaves it untouched.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#if !defined(_WIN32)
#include <csignal>
#endif

namespace plexa {

// Keeps SIGPIPE from the calling thread while it lives: a write to a pipe
// whose reader has gone then fails with EPIPE instead of killing the host.
// A SIGPIPE that the writes raised is taken back before the old mask returns.
class QuietPipes {
public:
    QuietPipes();
    ~QuietPipes();
    QuietPipes(const QuietPipes &) = delete;
    QuietPipes &operator=(const QuietPipes &) = delete;

private:
#if !defined(_WIN32)
    sigset_t saved_mask_;
    bool was_pending_ = false;
#endif
};

// The new file is made beside the target under a name of at most 71 bytes,
// whatever the target's length:
//   .<first 32 bytes of the name, ASCII only>.<hash of the name>.<random>.tmp
// The random part makes the name unguessable, so no planted file and no other
// save can take it. The owner holds the temporary open (and, where files can
// be locked, locked) until it is moved into place; each save removes the
// temporaries of its own target that nobody holds and that have not changed
// for a minute, which is what a save that was killed leaves behind.
// The name, directory included, of the temporary that a save to target
// makes with these random bits.
std::string temporary_name(const std::string &target, uint64_t random);

class SafeOutput {
public:
    SafeOutput() = default;
    SafeOutput(const SafeOutput &) = delete;
    SafeOutput &operator=(const SafeOutput &) = delete;
    // Removes the unfinished file if commit was not reached.
    ~SafeOutput();

    // Opens a new file beside the target (the file at the end of a chain of
    // symbolic links, which need not exist yet). A target that exists and is
    // not a regular file, a device or a pipe, is opened directly instead; a
    // pipe without a reader is refused rather than waited on. Returns the
    // stream, or null.
    std::FILE *open(const char *path);

    // Flushes everything to the device and moves the new file into place.
    // Returns false, with the target unchanged, if any write failed.
    bool commit();

private:
    QuietPipes quiet_; // outlives the stream: the destructor's close may write
    std::FILE *stream_ = nullptr;
    std::string target_;
    std::string temporary_; // empty when writing the target directly
};

} // namespace plexa
