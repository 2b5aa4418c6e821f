#include "files.h"

#include "failure.h"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <system_error>
#include <unistd.h>

namespace plexa_cli {

std::string temporary_path(const std::string &path) {
    static unsigned counter = 0;
    return fmt::format("{}.partial-{}-{}", path, static_cast<long>(getpid()), counter++);
}

void commit_file(const std::string &temporary, const std::string &path) {
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string reason = std::generic_category().message(errno);
        std::remove(temporary.c_str());
        throw Failure(fmt::format("{}: cannot write ({})", path, reason));
    }
}

void discard_file(const std::string &temporary) { std::remove(temporary.c_str()); }

std::string write_temporary(const std::string &path, const std::string &text) {
    const std::string temporary = temporary_path(path);
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (!file) {
        discard_file(temporary);
        throw Failure(fmt::format("{}: cannot write (is the directory there and writable?)", path));
    }
    return temporary;
}

void write_file(const std::string &path, const std::string &text) { commit_file(write_temporary(path, text), path); }

} // namespace plexa_cli
