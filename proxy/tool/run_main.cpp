// tarvik_proxy_run DOCUMENT: runs one proxy core instance from a document file.
// Prints "ready" once every inbound listens, the counters on SIGUSR1, and the counters again
// when SIGINT or SIGTERM closes it.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "proxy/config/config_loader.h"
#include "proxy/instance.h"

namespace {

void printCounters(const tarvik::proxy::Document& doc, const tarvik::proxy::Instance& instance) {
    const auto* stats = instance.stats();
    if (!stats) return;
    for (const auto& out : doc.outbounds) {
        for (const char* dir : {"uplink", "downlink"}) {
            std::string name = "outbound>>>" + out.tag + ">>>traffic>>>" + dir;
            if (const auto* c = stats->counter(name))
                std::printf("counter %s %lld\n", name.c_str(), static_cast<long long>(c->load()));
        }
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DOCUMENT\n", argv[0]);
        return 2;
    }
    std::ifstream file(argv[1]);
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream text;
    text << file.rdbuf();

    // Block the signals before any thread starts, so that only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    auto doc = tarvik::proxy::loadDocument(text.str());
    if (!doc) {
        std::fprintf(stderr, "config: %s\n", doc.error().text.c_str());
        return 1;
    }
    auto instance = tarvik::proxy::Instance::create(*doc);
    if (!instance) {
        std::fprintf(stderr, "create: %s\n", instance.error().text.c_str());
        return 1;
    }
    if (auto err = (*instance)->start()) {
        std::fprintf(stderr, "start: %s\n", err->text.c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    for (;;) {
        int sig = 0;
        if (sigwait(&signals, &sig) != 0) break;
        printCounters(*doc, **instance);
        if (sig != SIGUSR1) break;
    }
    (*instance)->close();
    return 0;
}
