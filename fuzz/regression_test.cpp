// Every input that once made the fuzz target fail, replayed through the same checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "exercise.h"

namespace chime::fuzz {
namespace {

std::vector<std::string> Cases() {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::directory_iterator(CHIME_FUZZ_REGRESSIONS)) {
        paths.push_back(entry.path().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

class FuzzRegression : public testing::TestWithParam<std::string> {};

TEST_P(FuzzRegression, HoldsEveryRule) {
    std::ifstream in(GetParam(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    // The fuzz target's own choice for the input, with both sample formats (its lowest bit).
    const unsigned own = ChoiceOf(bytes.data(), bytes.size());
    for (const unsigned choice : {own, own ^ 1u}) {
        EXPECT_EQ(Exercise(GetParam(), choice), "") << GetParam() << " choice " << choice;
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzRegression, testing::ValuesIn(Cases()), [](const auto& info) {
    std::string name = std::filesystem::path(info.param).filename().string();
    for (char& c : name)
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

}  // namespace
}  // namespace chime::fuzz
