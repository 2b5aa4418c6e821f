// A stream for writing a file that either replaces the old file completely or
// leaves it untouched.
#pragma once

#include <cstdio>
#include <string>

namespace plexa {

class SafeOutput {
public:
    SafeOutput() = default;
    SafeOutput(const SafeOutput &) = delete;
    SafeOutput &operator=(const SafeOutput &) = delete;
    // Removes the unfinished file if commit was not reached.
    ~SafeOutput();

    // Opens a new file beside the target (the file a symbolic link points
    // to). A target that exists and is not a regular file, a device or a
    // pipe, is opened directly instead. Returns the stream, or null.
    std::FILE *open(const char *path);

    // Flushes everything to the device and moves the new file into place.
    // Returns false, with the target unchanged, if any write failed.
    bool commit();

private:
    std::FILE *stream_ = nullptr;
    std::string target_;
    std::string temporary_; // empty when writing the target directly
};

} // namespace plexa
