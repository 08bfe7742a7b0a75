// Replays the fuzz target without libFuzzer, so every build (the sanitizer one too) runs it:
// each seed, then a fixed number of seeded random edits of it.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

// Defined by the fuzz target this program is linked with; the C linkage must match there.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SEED_DIR [EDITS]\n", argv[0]);
        return 2;
    }
    // atoi turns text that is not a number into 0, and then the seeds run unedited only.
    const int edits = argc > 2 ? std::atoi(argv[2]) : 3000;
    // The fixed seed repeats the same random sequence on every run. All seed files share one
    // generator, so the edits a file gets also depend on the directory order.
    std::mt19937_64 rng(20261215);
    int seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
        std::ifstream f(entry.path(), std::ios::binary);
        const std::vector<uint8_t> seed{std::istreambuf_iterator<char>(f),
                                        std::istreambuf_iterator<char>()};
        LLVMFuzzerTestOneInput(seed.data(), seed.size());
        for (int i = 0; i < edits; ++i) {
            std::vector<uint8_t> v = seed;
            // One to four edits. The size check also keeps the modulus below from becoming zero
            // when deletions leave one byte.
            for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n && v.size() > 1; ++k) {
                // With 5 bytes the position is 1 to 4.
                const std::size_t at = 1 + rng() % (v.size() - 1);  // keep the mode byte
                switch (rng() % 3) {
                    case 0:
                        v[at] = static_cast<uint8_t>(rng());
                        break;
                    case 1:
                        v.erase(v.begin() + static_cast<std::ptrdiff_t>(at));
                        break;
                    default:
                        v.insert(v.begin() + static_cast<std::ptrdiff_t>(at),
                                 static_cast<uint8_t>(rng()));
                        break;
                }
            }
            LLVMFuzzerTestOneInput(v.data(), v.size());
        }
        ++seeds;
    }
    std::printf("%d seeds, %d edits each\n", seeds, edits);
    // A directory without seeds fails, so a run that tested nothing cannot pass.
    return seeds > 0 ? 0 : 1;
}
