// The connection an XUDP association runs on: a VLESS Mux request through the default outbound,
// with the Vision flow when the account has one, else straight over REALITY.
#pragma once

#include "proxy/outbound/xudp_association.h"
#include "proxy/session_env.h"

namespace tarvik::proxy {

// `env` must outlive every dial.
XudpDialer vlessXudpDialer(const SessionEnv& env);

}  // namespace tarvik::proxy
