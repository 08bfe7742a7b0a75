// The thread that hears every exec on the machine and hands it to split tunnelling. The kernel's
// connector answers only in the initial network namespace: a tarvikd that runs in another one
// (the test world's) opens its socket there, from a short-lived thread that enters it; the
// socket keeps that namespace, and nothing else of tarvikd leaves its own.
#pragma once

#include "common/error.h"
#include "helper/split/proc_events.h"
#include "helper/split/split_tunnel.h"

namespace tarvik::helper::split {

// The connector's socket, opened in the initial network namespace: here when tarvikd runs in
// it, else in pid 1's (or its parent's) namespace.
Result<ProcEvents> openInInitialNetns();

// Starts the detached thread: it lives as long as the process. A connector that cannot be
// opened or fails later is reported to split and logged; nothing else stops.
void startExecWatch(SplitTunnel& split);

}  // namespace tarvik::helper::split
