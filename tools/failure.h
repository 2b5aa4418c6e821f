// The one kind of error the tool reports: a message a person can act on,
// printed as a single line, and a non-zero exit.
#pragma once

#include <stdexcept>
#include <string>

namespace plexa_cli {

struct Failure : std::runtime_error {
    explicit Failure(const std::string &message) : std::runtime_error(message) {}
};

} // namespace plexa_cli
