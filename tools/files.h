// Writing files so that a reader finds the old file or the new one, whole,
// never one half-written. This is the design of the library's writer behind
// SaveNet, step for step: the tool cannot call it, since it sees only the
// public header, and SaveNet writes networks, not text.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace plexa_cli {

// A new file made beside the target (the file a symbolic link points to),
// exclusively and with the target's permissions, flushed to the device and
// renamed into place. A target that exists and is not a regular file, such as
// a directory, a device or a pipe, is refused: the tool writes regular files
// only. A dangling symbolic link is written through.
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
void write_file(const std::string &path, const std::string &text, const std::string &what);

// A file a command reads or writes, and what it is ("the network"), for messages.
struct NamedFile {
    std::string path; // "-" is standard input
    std::string what;
};

// Whether two paths name the same file, by the rule of check_outputs.
bool same_file(const std::string &a, const std::string &b);

// Refuses, before any work is done, an output that exists and is not a
// regular file, one whose directory is missing or not writable, and an output that is the same file as an input or another
// output (the same device and inode, or the same resolved path for one that
// does not exist yet). Throws Failure naming both.
void check_outputs(const std::vector<NamedFile> &inputs, const std::vector<NamedFile> &outputs);

} // namespace plexa_cli
