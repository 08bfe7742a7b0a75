// mutate with 1000 locations: apply a change, rebuild the views (favourites, latencies), sort,
// copy the snapshot and turn it into the event's JSON, as once a second while connected.
#include <benchmark/benchmark.h>

#include <string>

#include "app/app.h"

namespace {

using namespace tarvik;
using namespace tarvik::app;

// Counts what the page would receive.
class CountingShell : public Shell {
  public:
    void emit(std::string_view, std::string_view json) override { bytes += json.size(); }
    void openURL(const std::string&) override {}
    void setClipboard(const std::string&) override {}
    size_t bytes = 0;
};

struct Fixture {
    std::unique_ptr<App> app;
    CountingShell shell;

    Fixture() {
        Options o;
        o.getenv = [](std::string_view k) {
            return k == "HOME" ? std::string("/nonexistent") : std::string();
        };
        o.dialTCP = [](const std::string& host, int,
                       std::chrono::milliseconds) -> std::optional<std::chrono::nanoseconds> {
            // Latencies spread over 0..199 ms from the address; every tenth location has none.
            unsigned n = static_cast<unsigned>(std::hash<std::string>{}(host));
            if (n % 10 == 0) return std::nullopt;
            return std::chrono::milliseconds(n % 200);
        };
        app = App::NewApp(o);
        std::vector<ServerView> servers;
        for (int i = 0; i < 1000; ++i) {
            config::Server s;
            s.Code = "loc-" + std::to_string(i);
            s.Country = "xx";
            s.CountryName = "Country " + std::to_string(i % 60);
            s.City = "City " + std::to_string(i);
            s.IP = "198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250);
            s.Tags = {"p2p"};
            s.Load = i % 100;
            s.reality.PublicKey = std::string(43, 'k');
            s.reality.ShortID = "0123abcd";
            s.reality.SNI = "www.example.com";
            servers.push_back(makeServerView(std::move(s)));
        }
        app->mutate([&](State& st) {
            st.Servers = std::move(servers);
            st.Favorites = std::vector<std::string>{"loc-1", "loc-10", "loc-100", "loc-500"};
        });
        app->RefreshPings();  // fills the latency table through the stand-in probe
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_MutateWithSnapshotAndJson(benchmark::State& state) {
    Fixture& f = fixture();
    // A shell is attached only now, so that the snapshot is turned into JSON on every call.
    f.app->attach(&f.shell);
    int64_t n = 0;
    for (auto _ : state) {
        f.app->mutate([&](State& s) { s.SessionDown = ++n; });
    }
    state.counters["json_bytes"] =
        static_cast<double>(f.shell.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MutateWithSnapshotAndJson)->Unit(benchmark::kMicrosecond);

void BM_SnapshotOnly(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(f.app->GetState());
}
BENCHMARK(BM_SnapshotOnly)->Unit(benchmark::kMicrosecond);

void BM_SnapshotJson(benchmark::State& state) {
    State s = fixture().app->GetState();
    for (auto _ : state) benchmark::DoNotOptimize(toJson(s));
}
BENCHMARK(BM_SnapshotJson)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
