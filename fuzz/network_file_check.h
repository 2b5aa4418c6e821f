// What every network file must give, whatever its bytes: the library refuses
// it, or loads exactly the network that its counts describe, runs and trains
// that network, and saves and loads it again without a byte changing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plexa_check {

// Checks one file's bytes, writing its working files into dir. Returns an
// empty string when every property held, or a description of the first
// that did not.
std::string check_network_file(const uint8_t *data, std::size_t size, const std::string &dir);

} // namespace plexa_check
