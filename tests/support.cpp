/*
 * Gives file tests a new directory of their own, lists what they leave in it and removes it
 * afterwards.
 */
#include "support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#if defined(_WIN32)
#include <direct.h>
#include <process.h>
#else
#include <unistd.h>
#endif

namespace test {

std::string temporary_directory() {
#if defined(_WIN32)
    // Process ids are reused: a directory left by an earlier run is skipped.
    static int counter = 0;
    const char *base = std::getenv("TEMP");
    for (int tries = 0; tries < 1000; ++tries) {
        std::string dir = std::string(base ? base : ".") + "\\plexa-test-" + std::to_string(_getpid()) + "-" +
                          std::to_string(counter++);
        // Succeeds only for a name not yet taken; otherwise the next counter value is tried, and
        // an empty string reports failure.
        if (_mkdir(dir.c_str()) == 0) return dir;
    }
    return std::string();
#else
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/plexa-test-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    return mkdtemp(name.data()) ? std::string(name.data()) : std::string();
#endif
}

std::vector<std::string> listing(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order.
    std::sort(names.begin(), names.end());
    return names;
}

void TemporaryDirectory::TearDown() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    // Deleting entries needs write permission on their directory, so this comes first. The error
    // code keeps a failure from throwing.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir, ignored);
}

} // namespace test
