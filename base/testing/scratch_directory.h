// A directory of one test's own, made fresh under the system's temporary directory with a name no
// other process or test shares, and removed with everything in it when the test ends.
//
//   base::testing::ScratchDirectory scratch;
//   const std::string config = scratch.Write("agent.yaml", "id: a\n");
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace base::testing {

class ScratchDirectory {
 public:
  explicit ScratchDirectory(const std::string& prefix = "scratch") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // Writes `text` to the file `name` in the directory; returns the file's path.
  std::string Write(const std::string& name, const std::string& text) const {
    const std::filesystem::path file = path_ / name;
    std::ofstream(file) << text;
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace base::testing
