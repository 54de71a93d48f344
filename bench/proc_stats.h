// What the operating system accounts to a process, read from /proc/PID: CPU time, resident
// memory, threads and open descriptors. The benchmarks compare samples taken before and after a
// measuring window.
//
//   Result<ProcessSample> before = SampleProcess(agent.Pid());
//   ...
//   double cpu = after->cpuSeconds - before->cpuSeconds;
#pragma once

#include <sys/types.h>

#include <vector>

#include "base/error.h"

namespace bench {

struct ProcessSample {
  double cpuSeconds = 0;  // utime + stime, at clock-tick resolution
  double rssMiB = 0;      // VmRSS
  // RssAnon: the process's own pages, without the shared libraries' and files' it maps; what
  // the process costs the machine.
  double rssAnonMiB = 0;
  double peakRssMiB = 0;  // VmHWM: the largest resident set so far
  long threads = 0;
  long descriptors = 0;  // entries of /proc/PID/fd
};

base::Result<ProcessSample> SampleProcess(pid_t pid);

// CPU seconds of several processes together; a process that cannot be read counts 0.
double CpuSeconds(const std::vector<pid_t>& pids);

// The machine's load over the last minute (/proc/loadavg), to judge how noisy a figure is.
double LoadAverage();

}  // namespace bench
