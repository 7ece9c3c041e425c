#include "bridge/command_table.hpp"

#include <stdexcept>

namespace pelorn::bridge {

void CommandTable::add(Command command) { commands_.push_back(std::move(command)); }

const Command* CommandTable::find(std::string_view name) const {
  for (const auto& c : commands_)
    if (c.name.size() == name.size() && c.name == name) return &c;
  return nullptr;
}

bool invoke_handler(const CommandTable& table, CommandContext ctx, std::string_view name, JValue args,
                    Reply reply) {
  const Command* command = table.find(name);
  if (!command) return false;
  // Both modes go through run(): a sync command answers before this returns, an async one has
  // been handed to the runtime and answers from its task.
  command->run(ctx, std::move(args), std::move(reply));
  return true;
}

namespace detail {
std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("internal error: ") + ex.what();
  } catch (...) {
    return "internal error";
  }
}
}  // namespace detail

}  // namespace pelorn::bridge
