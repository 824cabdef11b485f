/*
 * Gives the default processor count, which is 0 when unknown.
 */
#include "platform/dispatch.h"

#include <thread>

namespace lumorel {

int Dispatcher::processorCount() const {
  return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace lumorel
