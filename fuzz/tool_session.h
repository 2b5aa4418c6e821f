// What the fuzz targets of the command-line tool share: a scratch directory,
// the tool's commands run the way main runs them, and the networks the tool
// makes, released after each input (a run of the tool never needs to).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace plexa_fuzz {

// A path in the scratch directory (made once, removed at exit), which is in
// memory where the machine has a RAM file system: saves sync every file.
std::string scratch_path(const std::string &name);

// Writes bytes to a file of the scratch directory; returns its path.
std::string write_scratch(const std::string &name, const std::uint8_t *data, std::size_t size);

// Runs one of the tool's commands: true when it finished, false when it
// refused its input with the tool's one kind of error, a Failure. Anything
// else it throws, main would report with a message nobody wrote for it, so
// it ends the run as a finding.
bool attempt(const char *what, const std::function<int()> &command);

// Like attempt, for a command that must accept what it is given: a Failure
// is a finding too.
void require(const char *what, const std::function<int()> &command);

// Releases every network the tool made or loaded since the last call.
void release_networks();

} // namespace plexa_fuzz
