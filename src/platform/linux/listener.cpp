// Which process holds a loopback listener: the kernel's socket tables name each listening
// socket's inode, and a process's descriptors name the sockets it holds.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace pelorn::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kListenState = "0A";
// Addresses as the tables print them: each 32-bit word in host order (little-endian here).
constexpr std::string_view kV4Loopback = "0100007F";
constexpr std::string_view kV4Any = "00000000";
constexpr std::string_view kV6MappedLoopback = "0000000000000000FFFF00000100007F";
constexpr std::string_view kV6Any = "00000000000000000000000000000000";

struct Listener {
  bool exact;  // bound to the loopback address itself rather than to every address
  unsigned long inode;
};

// The listening sockets of one table that accept connections to 127.0.0.1:port.
void collect(const char* table, std::uint16_t port, std::vector<Listener>& out) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    size_t colon = local.rfind(':');
    if (state != kListenState || colon == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    std::string_view address = std::string_view(local).substr(0, colon);
    if (address == kV4Loopback || address == kV6MappedLoopback) out.push_back({true, inode});
    else if (address == kV4Any || address == kV6Any) out.push_back({false, inode});
  }
}

std::set<unsigned long> socket_inodes(pid_t pid) {
  std::set<unsigned long> out;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    std::string target = fs::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.starts_with("socket:[")) out.insert(std::stoul(target.substr(8)));
  }
  return out;
}

}  // namespace

bool holds_loopback_listener(pid_t pid, std::uint16_t port) {
  std::vector<Listener> listeners;
  collect("/proc/net/tcp", port, listeners);
  collect("/proc/net/tcp6", port, listeners);
  // The kernel hands a connection to a socket bound to the address itself before one bound to
  // every address, so that is the one that answered.
  bool any_exact = false;
  for (const auto& l : listeners) any_exact = any_exact || l.exact;
  const auto held = socket_inodes(pid);
  bool found = false;
  for (const auto& l : listeners) {
    if (l.exact != any_exact) continue;
    if (!held.contains(l.inode)) return false;
    found = true;
  }
  return found;
}

}  // namespace pelorn::platform
