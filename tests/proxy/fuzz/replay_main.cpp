// Runs a fuzz target without libFuzzer, so that the g++ build and the sanitizer build exercise it
// too: every seed file given on the command line, then a bounded number of deterministic
// mutations of each seed.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Defined by the fuzz target linked with this main; a broken invariant there traps, so reaching
// the end of main means that every input passed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace {

constexpr int kMutationsPerSeed = 20000;

// Xorshift generator that advances the caller's state. The state must not be zero, since zero only
// ever yields zero.
uint64_t next(uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

void mutate(std::vector<uint8_t>& v, uint64_t& rng) {
    switch (next(rng) % 4) {
        case 0:  // flip a byte
            if (!v.empty()) v[next(rng) % v.size()] = static_cast<uint8_t>(next(rng));
            break;
        case 1:  // cut
            // The new size is 0 to size - 1, so at least one byte goes.
            if (!v.empty()) v.resize(next(rng) % v.size());
            break;
        case 2:  // insert a byte
            // An empty buffer takes index 0, which avoids a modulo by zero.
            v.insert(v.begin() + static_cast<long>(v.empty() ? 0 : next(rng) % v.size()),
                     static_cast<uint8_t>(next(rng)));
            break;
        default:  // duplicate a slice
            // The cap bounds growth by doubling: 8191 bytes become at most 16382. With size 10 and
            // from 7, len is 1 to 3, so the slice stays inside the buffer.
            if (!v.empty() && v.size() < 8192) {
                std::size_t from = next(rng) % v.size();
                std::size_t len = next(rng) % (v.size() - from) + 1;
                // Copied first because a vector must not be given iterators into itself as the
                // range to insert.
                std::vector<uint8_t> slice(v.begin() + static_cast<long>(from),
                                           v.begin() + static_cast<long>(from + len));
                v.insert(v.end(), slice.begin(), slice.end());
            }
            break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::vector<uint8_t>> seeds;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(p)) {
            for (auto& e : std::filesystem::directory_iterator(p)) files.push_back(e.path());
        } else {
            files.push_back(p);
        }
        for (auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            seeds.emplace_back(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
        }
    }
    // Without this, a run that tested nothing would pass.
    if (seeds.empty()) {
        std::fprintf(stderr, "no seeds\n");
        return 1;
    }
    // A fixed start value, never reset between seeds, so a seed's mutations also depend on the
    // seeds before it.
    uint64_t rng = 0x9e3779b97f4a7c15ull;
    for (auto& seed : seeds) {
        LLVMFuzzerTestOneInput(seed.data(), seed.size());
        std::vector<uint8_t> v = seed;
        for (int i = 0; i < kMutationsPerSeed; ++i) {
            // Mutations pile up on v; about one step in eight returns to the seed so that inputs
            // do not drift too far from it.
            if (next(rng) % 8 == 0) v = seed;
            mutate(v, rng);
            LLVMFuzzerTestOneInput(v.data(), v.size());
        }
    }
    std::printf("%zu seeds, %d mutations each\n", seeds.size(), kMutationsPerSeed);
    return 0;
}
