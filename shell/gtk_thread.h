// Hands work to the GTK thread from any thread. Queued in order behind what is already waiting,
// even when called on the GTK thread itself, so that events keep their order.
#pragma once

#include <functional>

namespace tarvik::shell {

void onGtkThread(std::function<void()> fn);

}  // namespace tarvik::shell
