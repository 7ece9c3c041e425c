#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes out of scope.
#include <filesystem>
#include <string_view>

namespace pelorn::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

}  // namespace pelorn::test
