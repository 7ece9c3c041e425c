#include "app/single_instance.hpp"

#include <cstdio>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "app/exit_codes.hpp"
#include "util/log.hpp"

namespace pelorn::app {

namespace {

const auto& logger() {
  static const auto log = util::log::get("pelorn::app::single_instance");
  return log;
}

std::string process_text(pid_t pid) { return pid > 0 ? fmt::format(" (process {})", pid) : std::string(); }

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

FolderOutcome take_data_folder(const std::filesystem::path& data_dir) {
  auto claim = platform::claim_data_folder(data_dir, platform::startup_notification_id());
  if (!claim) {
    logger().warn("running without the data folder's lock: {}", claim.error());
    return {};
  }
  if (auto* lock = std::get_if<std::unique_ptr<platform::DataFolderLock>>(&*claim)) return {std::move(*lock), {}};
  if (auto* other = std::get_if<platform::HandedOver>(&*claim)) {
    say(fmt::format("Pelorn already runs for {}{}: its window was asked to come to the front", data_dir.string(),
                    process_text(other->pid)));
    return {nullptr, kExitNormal};
  }
  const auto& other = std::get<platform::NotReached>(*claim);
  say(fmt::format("Pelorn already runs for {}{}, but could not be reached: {}", data_dir.string(),
                  process_text(other.pid), other.reason));
  return {nullptr, kExitNotReached};
}

void present_for_later_starts(platform::DataFolderLock& lock, platform::Shell& shell) {
  lock.serve([&shell](std::function<void()> work) { shell.post_to_main(std::move(work)); },
             [&shell](const std::string& startup_id) { return shell.present(startup_id); });
}

}  // namespace pelorn::app
