// How soon split tunnelling places a listed program: tarvikd's own placing (the list, the
// process-event connector's thread, a group of the bench's) in this process, and a listed
// program that execs as an unprivileged user and reports when it first sees itself in the group.
//
// Anchor, in the same run: the same program exec'd the same way with nothing listening, which
// reports when its main() starts. The figure is placement / start: 1.0 means the program was in
// the group before its own code ran.
//
//   sudo build/bench/split/bench_split_placement [RUNS] [GROUP]   (default 200, a group of its own)
//
// With GROUP made beforehand, it runs with the service's capabilities alone, as its unit makes
// the group before the sandbox:
//   setpriv --inh-caps=-all --bounding-set=-all,+net_admin,+setuid,+setgid -- bench_split_placement
//   200 G
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "helper/split/exec_watch.h"
#include "helper/split/split_tunnel.h"

namespace {

using namespace tarvik::helper::split;

constexpr uint32_t kUser = 60150;
constexpr long kGiveUpNs = 2'000'000'000;

long nowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1'000'000'000L + ts.tv_nsec;
}

bool inGroup(const std::string& group) {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line))
        if (line == "0::/" + group) return true;
    return false;
}

// The program the bench starts: "start" reports at once, "placed GROUP" once it is in the group
// (or gives up after two seconds, reported as -1).
int probe(int argc, char** argv) {
    long t = nowNs();
    if (argc >= 4 && std::strcmp(argv[2], "placed") == 0) {
        while (!inGroup(argv[3])) {
            if (nowNs() - t > kGiveUpNs) {
                std::printf("-1\n");
                return 0;
            }
        }
        t = nowNs();
    }
    std::printf("%ld\n", t);
    return 0;
}

// One start of self as kUser; the nanoseconds from just before the fork until the program
// reported.
long once(const std::string& self, const std::vector<std::string>& args) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    long t0 = nowNs();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0)
            ::_exit(1);
        std::vector<char*> argv{const_cast<char*>(self.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(self.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    char buf[64] = {};
    ssize_t n = ::read(out[0], buf, sizeof buf - 1);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (n <= 0) return -1;
    long t = std::atol(buf);
    return t < 0 ? -1 : t - t0;
}

struct Figures {
    double medianUs = 0, p95Us = 0, worstUs = 0;
    int worstRun = 0;
    int failed = 0;
};

Figures measure(const std::string& self, const std::vector<std::string>& args, int runs) {
    std::vector<long> v;
    Figures f;
    long worst = -1;
    for (int i = 0; i < runs; ++i) {
        long ns = once(self, args);
        if (ns < 0) {
            ++f.failed;
            continue;
        }
        v.push_back(ns);
        if (ns > worst) {
            worst = ns;
            f.worstRun = i + 1;
        }
    }
    if (v.empty()) return f;
    std::sort(v.begin(), v.end());
    f.medianUs = v[v.size() / 2] / 1000.0;
    f.p95Us = v[v.size() * 95 / 100] / 1000.0;
    f.worstUs = v.back() / 1000.0;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "probe") == 0) return probe(argc, argv);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_split_placement: needs root\n");
        return 2;
    }
    // nft's probe of the group's match in a network namespace of the bench's own, where it can
    // (not with the service's capabilities alone); the connector is opened in the initial one.
    (void)::unshare(CLONE_NEWNET);
    const int runs = argc >= 2 ? std::max(1, std::atoi(argv[1])) : 200;
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return 1;
    const std::string self(path, static_cast<size_t>(n));
    const std::string group =
        argc >= 3 ? argv[2] : "tarvik-split-bench" + std::to_string(::getpid());

    // The anchor first: nothing lists the program, nothing listens.
    Figures start = measure(self, {"probe", "start"}, runs);

    auto split = SplitTunnel::open(-1, group);
    if (!split->matchable()) {
        std::fprintf(stderr, "%s\n", split->view(0).unavailable.c_str());
        return 1;
    }
    if (auto v = split->add(kUser, {self, ""}); !v) {
        std::fprintf(stderr, "%s\n", v.error().text.c_str());
        return 1;
    }
    split->tableInPlace(true);
    startExecWatch(*split);
    // tarvikd logs each placement; here that would only be noise among the figures.
    if (!std::getenv("TARVIK_BENCH_VERBOSE")) std::freopen("/dev/null", "w", stderr);
    Figures placed = measure(self, {"probe", "placed", group}, runs);
    split->tableInPlace(false);
    ::rmdir(split->group().dir.c_str());

    std::printf(
        "split placement, %d starts: median %.0f us, p95 %.0f us, worst %.0f us (start %d), %d "
        "not placed in 2 s\n",
        runs, placed.medianUs, placed.p95Us, placed.worstUs, placed.worstRun, placed.failed);
    std::printf(
        "anchor (the same start, nothing listening): median %.0f us, p95 %.0f us, worst %.0f us\n",
        start.medianUs, start.p95Us, start.worstUs);
    if (start.medianUs > 0)
        std::printf("ratio placement/start: median %.2f, p95 %.2f, worst %.2f\n",
                    placed.medianUs / start.medianUs, placed.p95Us / start.p95Us,
                    placed.worstUs / start.worstUs);
    return placed.failed == 0 ? 0 : 1;
}
