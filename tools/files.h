// Writing files so that a reader never finds one half-written: each is
// written under a temporary name beside its target, then renamed over it.
#pragma once

#include <string>

namespace plexa_cli {

// A fresh temporary name in the directory of path.
std::string temporary_path(const std::string &path);

// Moves a finished temporary file over its target; throws Failure if it cannot.
void commit_file(const std::string &temporary, const std::string &path);

// Removes a temporary file that will not be committed.
void discard_file(const std::string &temporary);

// Writes text to a temporary file and returns its name, for commit_file.
std::string write_temporary(const std::string &path, const std::string &text);

// Writes text to path through a temporary file.
void write_file(const std::string &path, const std::string &text);

} // namespace plexa_cli
