// Every limit, pause and schedule of the controller in one place. The program uses these values;
// tests shorten the ones that would make them wait.
#pragma once

#include <chrono>

namespace tarvik::app {

using std::chrono::milliseconds;

struct Limits {
    // Helper client
    milliseconds helperDial{2000};       // one connection attempt
    int helperAttempts = 60;             // after launching the helper
    milliseconds helperRetryPause{500};  // after each failed attempt, the last one too
    milliseconds helperExchange{40000};  // write and read of one request together
    size_t helperMaxLine = 1 << 20;      // longest answer line we accept

    // Connection workflow
    int exitAttempts = 4;            // exit address through the tunnel
    milliseconds exitAttempt{8000};  // each; the pause after the n-th failure is n seconds
    size_t failReasonBytes = 60;

    // Health of a running tunnel: a probe through it when nothing came in for a while
    milliseconds healthStall{2000};  // bytes went out, none came in
    milliseconds healthIdle{3000};   // nothing moved either way
    milliseconds healthProbe{4000};  // the probe's own limit
    milliseconds resumeGap{5000};    // the clock jumped this much more than we waited: a wake-up

    // Account and locations
    int homeAttempts = 5;  // pauses of 2 s times the attempt's number between them
    milliseconds homeAttempt{8000};
    milliseconds probeDial{3000};  // per latency probe attempt (two attempts per location)

    // Desktop integration
    milliseconds accountLink{8000};
    milliseconds updateCheck{10000};

    // Periodic loop
    milliseconds tick{1000};
    milliseconds serverRefresh{600000};
    milliseconds listRetryFirst{2000};  // while the list is empty, doubling
    milliseconds listRetryMost{60000};
    int pingsEveryRefreshes = 6;

    size_t recentMax = 5;
};

}  // namespace tarvik::app
