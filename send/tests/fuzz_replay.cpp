// Replays the fuzz target's seeds (and any input that once failed, kept beside them) through the
// same checks, in every build: the fuzzer itself runs only in the fuzzing build.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main() {
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(CHIME_SEND_FUZZ_SEEDS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        const std::string input = bytes.str();
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        ++replayed;
    }
    std::printf("%d inputs replayed, none broke a check\n", replayed);
    return replayed > 0 ? 0 : 1;
}
