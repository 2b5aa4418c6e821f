// Writing files so that a reader finds the old file or the new one, whole,
// never one half-written. This is the design of the library's writer behind
// SaveNet, step for step: the tool cannot call it, since it sees only the
// public header, and SaveNet writes networks, not text.
#pragma once

#include <cstdio>
#include <string>

namespace plexa_cli {

// A new file made beside the target (the file a symbolic link points to),
// exclusively and with the target's permissions, flushed to the device and
// renamed into place. A target that exists and is not a regular file, such as
// a device or a pipe, is written directly.
class OutputFile {
  public:
    // Opens the file to write; throws Failure, naming path and what is
    // written (such as "the network"), if it cannot.
    explicit OutputFile(const std::string &path, const std::string &what = "");
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    // Removes the new file if commit was not reached.
    ~OutputFile();

    // The name being written: the new file, or the target itself.
    const std::string &name() const { return name_; }

    // Writes text and flushes it, so that a full disk shows here, before
    // anything is committed; throws Failure if it cannot.
    void write(const std::string &text);

    // Flushes everything to the device and moves the new file into place;
    // throws Failure, with the target unchanged, if any of it failed.
    void commit();

  private:
    std::string failure(const std::string &reason) const;

    std::string path_, what_;
    std::string target_;
    std::string name_;
    std::string temporary_; // empty when writing the target directly
    std::FILE *stream_ = nullptr;
};

// Writes text to path through an OutputFile.
void write_file(const std::string &path, const std::string &text);

} // namespace plexa_cli
