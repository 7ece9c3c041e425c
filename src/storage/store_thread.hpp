#pragma once
// The credential store's own thread. Whatever reads or writes a secret runs there, one piece at a
// time, in the order it was asked for: the commands that save, remove or read a secret (their row
// work with it), the start's check, Verify, and the secret reads of a connect or an AI request.
// So two commands on one server keep the order they came in, and a store that is slow or silent
// holds up only what needs a secret: never the window, an I/O thread, or the blocking pool that
// transfers and name lookups share.
#include <asio/awaitable.hpp>
#include <chrono>
#include <type_traits>

#include "util/runtime.hpp"

namespace pelorn::storage {

// Started on first use; it lasts as long as the process.
const util::OwnerStrand& store_thread();

// Runs `fn` there, after what was asked of it before, and answers its result to the awaiting task.
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> on_store_thread(Fn fn) {
  return util::on_executor(store_thread(), std::move(fn));
}

// Waits until what was asked of the thread before this call has run, or until `deadline`; false
// when some of it was still waiting or running then.
bool wait_for_store_thread(std::chrono::steady_clock::time_point deadline);

}  // namespace pelorn::storage
