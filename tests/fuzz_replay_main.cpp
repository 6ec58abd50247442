// Replays inputs through a fuzz target when the build has no libFuzzer, so
// every fuzz target also runs as part of the ordinary suite: first each file
// of the corpus folder given as argument (if any), then mutations of those
// files and pseudo-random bytes. TW_FUZZ_RUNS overrides the number of inputs.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    std::vector<std::vector<uint8_t>> corpus;
    if (argc > 1 && std::filesystem::is_directory(argv[1])) {
        for (const auto& e : std::filesystem::directory_iterator(argv[1])) {
            std::ifstream in(e.path(), std::ios::binary);
            corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    for (const auto& c : corpus)
        LLVMFuzzerTestOneInput(c.data(), c.size());

    unsigned long runs = 2000;
    if (const char* s = std::getenv("TW_FUZZ_RUNS"))
        runs = std::strtoul(s, nullptr, 10);
    std::mt19937_64 rng(0x7469646577656c6cULL);
    std::vector<uint8_t> buf;
    for (unsigned long i = 0; i < runs; ++i) {
        if (!corpus.empty() && i % 2 == 0) {
            buf = corpus[rng() % corpus.size()];
            for (int m = 0, n = 1 + static_cast<int>(rng() % 8); m < n && !buf.empty(); ++m)
                buf[rng() % buf.size()] = static_cast<uint8_t>(rng());
            if (rng() % 4 == 0)
                buf.resize(rng() % (buf.size() + 1));
        } else {
            buf.resize(rng() % (i < runs / 2 ? 64 : 4096));
            for (auto& b : buf) b = static_cast<uint8_t>(rng());
        }
        LLVMFuzzerTestOneInput(buf.data(), buf.size());
    }
    return 0;
}
