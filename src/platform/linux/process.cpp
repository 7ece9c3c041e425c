#include "platform/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/pidfd.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"

namespace pelorn::platform {

namespace {

namespace fs = std::filesystem;
using util::UniqueFd;

const auto& logger() {
  static const auto log = util::log::get("pelorn::platform::process");
  return log;
}

// /proc/<pid>/stat: the third field is the state, the 22nd the start time. Counted from the
// first field after the command name, which is parenthesised and may hold spaces or ')'.
constexpr size_t kStateIndex = 0;
constexpr size_t kStartTimeIndex = 19;
// readlink() of a replaced executable appends this; the process is still the one recorded.
constexpr std::string_view kDeletedSuffix = " (deleted)";
// Two identities of three short lines each; anything longer was not written by us.
constexpr size_t kLongestRecord = 3 * 4096;

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

template <class N>
std::optional<N> parse_number(std::string_view s) {
  N value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

std::string_view without_deleted_suffix(std::string_view exe) {
  if (exe.ends_with(kDeletedSuffix)) exe.remove_suffix(kDeletedSuffix.size());
  return exe;
}

bool same_process(const ProcessIdentity& a, const ProcessIdentity& b) {
  return a.pid == b.pid && a.start_time == b.start_time &&
         without_deleted_suffix(a.exe) == without_deleted_suffix(b.exe);
}

std::optional<ProcessIdentity> parse_identity(std::string_view pid_text, std::string_view start_text,
                                              std::string_view exe) {
  auto pid = parse_number<pid_t>(pid_text);
  auto start = parse_number<uint64_t>(start_text);
  if (!pid || *pid <= 0 || !start || exe.empty() || exe.front() != '/') return std::nullopt;
  return ProcessIdentity{*pid, *start, std::string(exe)};
}

// Three lines for the process (pid, start time, executable), then three for its owner. Earlier
// versions wrote the first three alone, and read everything after the second line as the
// executable.
std::optional<ProcessRecord> parse_record(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  if (lines.size() == 6) {
    auto process = parse_identity(lines[0], lines[1], lines[2]);
    auto owner = parse_identity(lines[3], lines[4], lines[5]);
    if (process && owner) return ProcessRecord{*process, *owner};
  }
  if (lines.size() < 3) return std::nullopt;
  const size_t exe_at = lines[0].size() + 1 + lines[1].size() + 1;
  std::string_view exe = text.substr(exe_at);
  if (exe.ends_with('\n')) exe.remove_suffix(1);
  auto process = parse_identity(lines[0], lines[1], exe);
  if (!process) return std::nullopt;
  return ProcessRecord{*process, std::nullopt};
}

bool still_runs(const ProcessIdentity& identity) {
  auto current = process_identity(identity.pid);
  return current && same_process(*current, identity);
}

// Holds `identity`'s process by a pid file descriptor, so no signal can reach a newcomer that
// reused the pid. Empty when the process has gone or the pid now names another process.
Result<std::optional<UniqueFd>> hold_if_same(const ProcessIdentity& identity) {
  UniqueFd fd = pidfd::open(identity.pid);
  if (!fd) {
    if (errno == ESRCH) return std::optional<UniqueFd>();
    return fail(fmt::format("cannot watch process {}: {}", identity.pid, util::os_error_text(errno)));
  }
  // Read after the descriptor is open: if the pid was reused before, the start time differs now.
  auto current = process_identity(identity.pid);
  if (!current || !same_process(*current, identity)) return std::optional<UniqueFd>();
  return std::optional<UniqueFd>(std::move(fd));
}

}  // namespace

Result<ProcessIdentity> process_identity(pid_t pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  auto stat = read_small_file(proc / "stat");
  if (!stat) return fail(fmt::format("no process {}", pid));
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return fail(fmt::format("unreadable status of process {}", pid));
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (fields.size() <= kStartTimeIndex) return fail(fmt::format("unreadable status of process {}", pid));
  if (fields[kStateIndex] == "Z" || fields[kStateIndex] == "X") return fail(fmt::format("process {} has exited", pid));
  auto start_time = parse_number<uint64_t>(fields[kStartTimeIndex]);
  if (!start_time) return fail(fmt::format("unreadable status of process {}", pid));

  std::error_code ec;
  fs::path exe = fs::read_symlink(proc / "exe", ec);
  if (ec) return fail(fmt::format("cannot read the executable of process {}: {}", pid, ec.message()));
  return ProcessIdentity{pid, *start_time, exe.string()};
}

Result<void> write_process_record(const fs::path& record_path, const ProcessRecord& record) {
  const auto lines = [](const ProcessIdentity& id) { return fmt::format("{}\n{}\n{}\n", id.pid, id.start_time, id.exe); };
  std::string text = lines(record.process);
  if (record.owner) text += lines(*record.owner);
  if (std::count(text.begin(), text.end(), '\n') != (record.owner ? 6 : 3))
    return fail(fmt::format("cannot record process {}: its executable's path holds a line feed", record.process.pid));
  std::error_code ec;
  fs::create_directories(record_path.parent_path(), ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", record_path.parent_path().string(), ec.message()));
  fs::path temp = record_path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return fail(fmt::format("cannot write {}", temp.string()));
  }
  fs::rename(temp, record_path, ec);
  if (ec) {
    fs::remove(temp, ec);
    return fail(fmt::format("cannot write {}: {}", record_path.string(), ec.message()));
  }
  return {};
}

Result<void> record_process(const fs::path& record_path, pid_t pid) {
  PELORN_TRY_ASSIGN(auto identity, process_identity(pid));
  PELORN_TRY_ASSIGN(auto owner, process_identity(::getpid()));
  return write_process_record(record_path, ProcessRecord{identity, owner});
}

Result<void> end_process(const ProcessIdentity& identity, std::chrono::milliseconds grace) {
  PELORN_TRY_ASSIGN(auto held, hold_if_same(identity));
  if (!held) return {};
  return pidfd::terminate(*held, identity.pid, grace);
}

namespace {

struct RecordRead {
  LeftoverOutcome refused = LeftoverOutcome::NoRecord;  // when there is no text
  std::optional<std::string> text;
};

// The record's text, if it is this user's own regular file: opened without following a link and
// without waiting on a FIFO, looked at through the very descriptor it is read from.
RecordRead read_own_record(const fs::path& record_path) {
  UniqueFd fd(::open(record_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    logger().warn("left {} alone: {}", record_path.string(), util::os_error_text(errno));
    return {LeftoverOutcome::NotOurs};
  }
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    logger().warn("left {} alone: it is no file of this user's own", record_path.string());
    return {LeftoverOutcome::NotOurs};
  }
  std::string text(kLongestRecord + 1, '\0');
  size_t have = 0;
  for (ssize_t got; have < text.size(); have += static_cast<size_t>(got)) {
    got = ::read(fd.get(), text.data() + have, text.size() - have);
    if (got < 0 && errno == EINTR) got = 0;
    else if (got <= 0) break;
  }
  // Longer than any record we write: no record of ours, read as one that names nothing.
  text.resize(have > kLongestRecord ? 0 : have);
  return {LeftoverOutcome::NoRecord, std::move(text)};
}

}  // namespace

LeftoverOutcome end_leftover_process(const fs::path& record_path, std::chrono::milliseconds grace) {
  auto [refused, text] = read_own_record(record_path);
  if (!text) return refused;

  LeftoverOutcome outcome = LeftoverOutcome::Stale;
  if (auto record = parse_record(*text)) {
    const ProcessIdentity& identity = record->process;
    auto held = hold_if_same(identity);
    if (!held) {
      logger().warn("{}", held.error());
      outcome = LeftoverOutcome::Failed;
    } else if (*held && record->owner && still_runs(*record->owner)) {
      // Another run for the same folder, still going: the process is that run's to end.
      logger().info("left process {} alone: process {}, which started it, still runs", identity.pid, record->owner->pid);
      return LeftoverOutcome::OwnerRunning;
    } else if (*held) {
      auto ended = pidfd::terminate(**held, identity.pid, grace);
      if (ended) {
        logger().info("ended leftover process {} ({})", identity.pid, identity.exe);
        outcome = LeftoverOutcome::Ended;
      } else {
        logger().warn("{}", ended.error());
        outcome = LeftoverOutcome::Failed;
      }
    }
  }

  std::error_code ec;
  fs::remove(record_path, ec);
  if (ec) logger().warn("cannot remove {}: {}", record_path.string(), ec.message());
  return outcome;
}

}  // namespace pelorn::platform
