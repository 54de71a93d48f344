// The fault menu and the fault file's life.
#include "bench/fault_file.h"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>

namespace bench {

using base::Error;
using base::Fail;
using base::Result;

Fault PickFault(std::mt19937& random) {
  // Delays of 150 ms keep a 3-item cycle within its second, 500 ms make it overrun; the others
  // make reads fail, each in its own way.
  static const std::array<Fault, 12> kMenu = {{
      {"delay-150ms", "delay-ms=150\n"},
      {"delay-500ms", "delay-ms=500\n"},
      {"drop-every-3", "drop-every=3\n"},
      {"exception-2", "exception=2\n"},
      {"exception-6", "exception=6\n"},
      {"close-mid-response", "response=close-mid-response\n"},
      {"wrong-transaction", "response=wrong-transaction\n"},
      {"truncated", "response=truncated\n"},
      {"garbage", "response=garbage\n"},
      {"silent", "response=silent\n"},
      {"stall", "response=stall\n"},
      {"delay-and-drop", "delay-ms=100\ndrop-every=5\n"},
  }};
  std::uniform_int_distribution<std::size_t> pick(0, kMenu.size() - 1);
  return kMenu[pick(random)];
}

Result<FaultFile> FaultFile::Create() {
  const auto path = std::filesystem::temp_directory_path() /
                    ("modbus-soak-" + std::to_string(::getpid()) + ".faults");
  FaultFile file(path.string());
  if (Error err = file.Write("")) return Fail(err);
  return file;
}

FaultFile::FaultFile(FaultFile&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

FaultFile::~FaultFile() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

Error FaultFile::Write(const std::string& content) const {
  // Written aside and renamed, so that the simulator never reads half a file.
  const std::string temporary = path_ + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << content;
    if (!out.flush()) return Error::Format("cannot write {}", temporary);
  }
  std::error_code error;
  std::filesystem::rename(temporary, path_, error);
  if (error) return Error::Format("cannot replace {}: {}", path_, error.message());
  return Error();
}

}  // namespace bench
