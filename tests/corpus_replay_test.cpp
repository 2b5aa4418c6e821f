// The fuzzer's regression corpus, replayed through the same checks without
// libFuzzer, so that every input that once mattered keeps passing.
#include "network_file_check.h"
#include "support.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

class RegressionCorpus : public test::TemporaryDirectory {};

TEST_F(RegressionCorpus, EveryFileIsRefusedOrSurvivesTheRoundTrip) {
    const std::filesystem::path corpus = std::filesystem::path(PLEXA_TEST_DATA) / "regression";
    std::vector<std::filesystem::path> files;
    for (const auto &entry : std::filesystem::directory_iterator(corpus))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << corpus;

    for (const auto &file : files) {
        const std::vector<unsigned char> bytes = test::read_file(file.string());
        EXPECT_EQ(plexa_check::check_network_file(bytes.data(), bytes.size(), dir), "") << file.filename();
    }
}
