// The soak's device faults: what modbus-sim reads from its fault file on SIGHUP, picked at random
// from a menu that mixes the response faults with exceptions, dropped connections and delays.
//
//   FaultFile file = FaultFile::Create();          // healthy; removed again when it goes
//   file.Write(PickFault(random).content);
//   simulators.ReloadFaults();
#pragma once

#include <random>
#include <string>

#include "base/error.h"

namespace bench {

struct Fault {
  std::string name;     // short, for figure names: "silent", "delay-500ms", ...
  std::string content;  // the fault file's lines; empty is healthy
};

Fault PickFault(std::mt19937& random);

class FaultFile {
 public:
  // A new file in the temporary directory, empty (healthy).
  static base::Result<FaultFile> Create();
  FaultFile(FaultFile&& other) noexcept;
  FaultFile& operator=(FaultFile&&) = delete;
  ~FaultFile();

  const std::string& Path() const { return path_; }
  base::Error Write(const std::string& content) const;

 private:
  explicit FaultFile(std::string path) : path_(std::move(path)) {}

  std::string path_;
};

}  // namespace bench
