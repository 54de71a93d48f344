// Raising RLIMIT_NOFILE.
#include "bench/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bench/figures.h"

namespace bench {

// Lifts the soft open-file limit to the hard one, which needs no privilege. It returns silently
// when the limit cannot be read or is already there.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    Remark("descriptors",
           std::string("cannot raise the soft RLIMIT_NOFILE: ") + std::strerror(errno));
  }
}

}  // namespace bench
