// Names the calling thread, as `top -H`, `ps -L` and debuggers show it. Every thread the agent
// starts itself is named "agent-..."; the threads of gRPC's own pools carry gRPC's names.
#pragma once

#include <pthread.h>

#include <string>

namespace base {

// Linux keeps 15 characters of a thread's name.
inline void NameThisThread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace base
