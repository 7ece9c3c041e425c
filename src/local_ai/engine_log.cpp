#include "local_ai/engine_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

namespace pelorn::local_ai {

namespace {

namespace fs = std::filesystem;

const auto& logger() {
  static const auto log = util::log::get("pelorn::local_ai");
  return log;
}

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kLongestErrorLine = 300;
// Only the end of a large log is read: a failing engine says why just before it ends.
constexpr std::streamoff kErrorTail = 64 * 1024;

fs::path rotated(const fs::path& file) {
  fs::path out = file;
  out += ".1";
  return out;
}

class LogFile {
 public:
  LogFile(fs::path path, std::uintmax_t limit) : path_(std::move(path)), limit_(limit) {}

  // Starts a fresh file, the previous one kept as ".1".
  Result<void> begin() {
    std::error_code ec;
    if (fs::exists(path_, ec)) fs::rename(path_, rotated(path_), ec);
    if (ec) return fail(util::os_error_text(ec.value()));
    fd_ = util::UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
    if (!fd_) return fail(util::os_error_text(errno));
    size_ = 0;
    return {};
  }

  void append(const char* data, size_t n) {
    while (n > 0 && fd_) {
      if (size_ >= limit_ && !begin()) {
        logger().warn("cannot start a new engine log at {}", path_.string());
        fd_.reset();
        return;
      }
      const size_t room = static_cast<size_t>(std::min<std::uintmax_t>(n, limit_ - size_));
      ssize_t written = ::write(fd_.get(), data, room);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        logger().warn("cannot write the engine log {}: {}", path_.string(), util::os_error_text(errno));
        fd_.reset();
        return;
      }
      size_ += static_cast<size_t>(written);
      data += written;
      n -= static_cast<size_t>(written);
    }
  }

 private:
  fs::path path_;
  std::uintmax_t limit_;
  util::UniqueFd fd_;
  std::uintmax_t size_ = 0;
};

// Reads until every writer is gone (the engine and anything it started have ended). Output that
// arrives after the file failed is still read, so the engine never blocks on a full pipe.
asio::awaitable<void> drain(asio::posix::stream_descriptor pipe, LogFile file,
                            std::shared_ptr<std::atomic<bool>> complete) {
  std::vector<char> buffer(kChunk);
  for (;;) {
    std::error_code ec;
    size_t n = co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) file.append(buffer.data(), n);
    if (ec) break;
  }
  if (complete) complete->store(true);
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool contains_any(std::string_view line, std::initializer_list<std::string_view> words) {
  const std::string text = lower(line);
  for (std::string_view word : words)
    if (text.find(word) != std::string::npos) return true;
  return false;
}

bool is_digits(std::string_view text, size_t count) {
  return text.size() >= count &&
         std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(count), [](unsigned char c) { return std::isdigit(c); });
}

// The prefix the newer servers put before each line: minutes, seconds, milliseconds and
// microseconds since the start ("0.00.004.039 "), then the level letter and a blank ("E ").
// Answers the level ('\0' for a plain line, or one without a level) and takes the prefix off
// `line`.
char take_log_prefix(std::string_view& line) {
  std::string_view rest = line;
  size_t minutes = 0;
  while (minutes < rest.size() && std::isdigit(static_cast<unsigned char>(rest[minutes]))) ++minutes;
  if (minutes == 0) return '\0';
  rest.remove_prefix(minutes);
  for (size_t digits : {2, 3, 3}) {
    if (rest.empty() || rest.front() != '.') return '\0';
    rest.remove_prefix(1);
    if (!is_digits(rest, digits)) return '\0';
    rest.remove_prefix(digits);
  }
  if (rest.empty() || rest.front() != ' ') return '\0';
  rest.remove_prefix(1);
  char level = '\0';
  if (rest.size() >= 2 && std::string_view("IWED").find(rest[0]) != std::string_view::npos && rest[1] == ' ') {
    level = rest[0];
    rest.remove_prefix(2);
  }
  line = rest;
  return level;
}

bool reports_error(std::string_view line, char level) {
  if (level != '\0') return level == 'E';
  return contains_any(line, {"error", "failed", "invalid", "cannot", "unable", "couldn't", "could not"});
}

LoggedFailure::Cause cause_of(std::string_view line) {
  if (contains_any(line, {"couldn't bind", "could not bind", "address already in use"}))
    return LoggedFailure::Cause::PortInUse;
  if (contains_any(line, {"gguf", "model"})) return LoggedFailure::Cause::ModelFile;
  return LoggedFailure::Cause::Other;
}

// "gguf_init_from_file_impl: invalid magic" -> "invalid magic": a function name says nothing to
// the user. Only names with an underscore go, so "error: ..." keeps its word.
std::string_view without_function_names(std::string_view line) {
  for (;;) {
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos) return line;
    const auto name = line.substr(0, colon);
    const bool identifier = !name.empty() && name.find('_') != std::string_view::npos &&
                            std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
    if (!identifier) return line;
    line.remove_prefix(colon + 2);
  }
}

}  // namespace

Result<util::UniqueFd> open_engine_log(const fs::path& log_file, std::uintmax_t limit,
                                       std::shared_ptr<std::atomic<bool>> complete) {
  std::error_code ec;
  fs::create_directories(log_file.parent_path(), ec);
  if (ec) return fail(util::os_error_text(ec.value()));
  LogFile file(log_file, limit);
  PELORN_TRY(file.begin());

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(util::os_error_text(errno));
  util::UniqueFd write_end(ends[1]);
  asio::posix::stream_descriptor read_end(util::runtime().io(), ends[0]);
  asio::co_spawn(util::runtime().io(), drain(std::move(read_end), std::move(file), std::move(complete)),
                 asio::detached);
  return write_end;
}

std::optional<LoggedFailure> logged_failure(const fs::path& log_file) {
  std::ifstream in(log_file, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff from = std::max<std::streamoff>(0, size - kErrorTail);
  in.seekg(from);
  std::string line;
  // A tail that starts inside a line drops that piece.
  if (from > 0) std::getline(in, line);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view text = line;
    const char level = take_log_prefix(text);
    if (!reports_error(text, level)) continue;
    LoggedFailure failure{std::string(without_function_names(text)), cause_of(text)};
    std::string& shown = failure.line;
    if (shown.size() > kLongestErrorLine) shown.resize(kLongestErrorLine);
    // Cut inside a character, or bytes of no encoding: keep what reads as text.
    if (util::utf8_error(shown))
      shown.erase(std::remove_if(shown.begin(), shown.end(), [](unsigned char c) { return c >= 0x80 || c < 0x20; }),
                  shown.end());
    return failure;
  }
  return std::nullopt;
}

}  // namespace pelorn::local_ai
