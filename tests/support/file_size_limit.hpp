#pragma once
// Lowers the process's file-size limit for the life of the object, so that the system refuses a
// write half-way as a full disk would ("File too large (os error 27)"), then restores it. SIGXFSZ
// is ignored meanwhile so the refusal arrives as an error, not as the end of the process. The limit
// is process-wide: use it only in tests that write nothing else meanwhile.
#include <sys/resource.h>

#include <csignal>
#include <stdexcept>

namespace pelorn::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    if (getrlimit(RLIMIT_FSIZE, &old_) != 0) throw std::runtime_error("getrlimit failed");
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int);
};

}  // namespace pelorn::test
