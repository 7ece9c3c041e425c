#pragma once
// The command table: every named command with its mode, argument keys and handler.
//
// A handler is a plain function. Its first parameter is the CommandContext, the others are its
// sent arguments in extraction order, named by the keys given at registration:
//
//   Result<void> open_url(CommandContext&, std::string url);
//   table.add(sync_command("open_url", &open_url, "url"));
//
// A synchronous handler returns Result<T, E>, T or void and runs on the main thread. An
// asynchronous handler returns asio::awaitable<Result<T, E>> (or awaitable<T>) and runs as a task
// on the runtime; its arguments are decoded inside the task. E is any error with text(), or a text.
// async_command_noting also hands the handler a value taken when the call came in; serial_command
// runs a synchronous handler on a strand of its own instead of the main thread.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bridge/app_handle.hpp"
#include "bridge/args.hpp"
#include "bridge/json_writer.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace pelorn::state {
class AppState;
}

namespace pelorn::bridge {

// The answer to one call: on success the reply's JSON text, on failure the error text. A reply of
// bytes (a font file, say) keeps the bytes themselves: `packed`, with them in `data`, which the
// shell encodes once into its own answer (base64 beside the kind), never as an array of numbers.
struct Answer {
  bool ok;
  std::string body;
  bool packed = false;
  std::vector<std::uint8_t> data;
  static Answer success(std::string json) { return {true, std::move(json)}; }
  static Answer failure(std::string text) { return {false, std::move(text)}; }
  static Answer bytes(std::vector<std::uint8_t> bytes) { return {true, {}, true, std::move(bytes)}; }
};
// Called exactly once per call, from any thread.
using Reply = std::function<void(Answer)>;

// What the dispatcher injects: `state`/`appState` and `app`. Both outlive every command.
struct CommandContext {
  state::AppState& state;
  AppHandle& app;
};

enum class Mode { Sync, Async };

struct Command {
  std::string name;
  Mode mode;
  std::vector<std::string> keys;
  // Decodes the arguments, runs the handler and replies. Called on the dispatching thread in the
  // order the calls come in; an async command hands its task to the runtime from here.
  std::function<void(CommandContext, JValue args, Reply)> run;
};

class CommandTable {
 public:
  void add(Command command);
  // Exact, case-sensitive match of the whole name.
  const Command* find(std::string_view name) const;
  const std::vector<Command>& commands() const { return commands_; }

 private:
  std::vector<Command> commands_;
};

// Routes one call. Returns false (and does not reply) when no command has that name.
bool invoke_handler(const CommandTable& table, CommandContext ctx, std::string_view name, JValue args,
                    Reply reply);

// ---- turning handler results into answers ------------------------------------------------------
namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {};

template <class T>
Answer encode_value(T&& value) {
  if constexpr (std::is_same_v<std::decay_t<T>, std::vector<uint8_t>>)
    return Answer::bytes(std::forward<T>(value));  // moved when the handler's result is
  else
    return Answer::success(to_json_text(value));
}

template <class R>
Answer to_answer(R&& result) {
  using T = std::decay_t<R>;
  if constexpr (IsResult<T>::value) {
    if (!result.ok()) return Answer::failure(error_text(result.error()));
    if constexpr (std::is_void_v<typename T::value_type>)
      return Answer::success("null");
    else
      return encode_value(std::forward<R>(result).value());
  } else {
    return encode_value(std::forward<R>(result));
  }
}

template <class T>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(CommandContext&, A...)> {
  using Return = R;
  using Args = std::tuple<std::decay_t<A>...>;
  static constexpr size_t kArity = sizeof...(A);
};

template <class T>
struct AwaitableValue;
template <class T>
struct AwaitableValue<asio::awaitable<T>> {
  using type = T;
};

// Decodes the arguments in parameter order; the first bad one is reported. Byte contents are moved
// out of `args`.
template <class Tuple, size_t... I>
Result<Tuple> decode_args(JValue& args, std::string_view command, const std::vector<std::string>& keys,
                          std::index_sequence<I...>) {
  Tuple out;
  std::optional<std::string> error;
  [[maybe_unused]] auto one = [&](auto index, auto& slot) {
    if (error) return;
    using T = std::decay_t<decltype(slot)>;
    auto r = consume_arg<T>(args, command, keys[decltype(index)::value]);
    if (!r) error = std::move(r).error();
    else slot = std::move(r).value();
  };
  (one(std::integral_constant<size_t, I>{}, std::get<I>(out)), ...);
  if (error) return fail(std::move(*error));
  return out;
}

std::string exception_text(std::exception_ptr e);

}  // namespace detail

template <class Fn, class... Keys>
Command sync_command(std::string name, Fn handler, Keys... keys) {
  using Sig = detail::Signature<Fn>;
  static_assert(Sig::kArity == sizeof...(Keys), "one key per sent argument");
  Command c{std::move(name), Mode::Sync, {std::string(keys)...}, {}};
  c.run = [handler, name = c.name, keys = c.keys](CommandContext ctx, JValue args, Reply reply) {
    auto decoded = detail::decode_args<typename Sig::Args>(args, name, keys,
                                                           std::make_index_sequence<Sig::kArity>{});
    if (!decoded) return reply(Answer::failure(std::move(decoded).error()));
    Answer answer = Answer::failure("");
    try {
      if constexpr (std::is_void_v<typename Sig::Return>) {
        std::apply([&](auto&&... a) { handler(ctx, std::move(a)...); }, decoded.value());
        answer = Answer::success("null");
      } else {
        answer = detail::to_answer(
            std::apply([&](auto&&... a) { return handler(ctx, std::move(a)...); }, decoded.value()));
      }
    } catch (...) {
      answer = Answer::failure(detail::exception_text(std::current_exception()));
    }
    reply(std::move(answer));
  };
  return c;
}

namespace detail {
// The task of one async call: decodes the arguments into `Sent`, awaits `call(ctx, decoded...)`
// and replies.
template <class Sent, class Call>
asio::awaitable<void> async_task(Call call, std::string name, std::vector<std::string> keys, CommandContext ctx,
                                 JValue args, Reply reply) {
  auto decoded = decode_args<Sent>(args, name, keys, std::make_index_sequence<std::tuple_size_v<Sent>>{});
  if (!decoded) {
    reply(Answer::failure(std::move(decoded).error()));
    co_return;
  }
  Answer answer = Answer::failure("");
  try {
    auto pending = std::apply([&](auto&&... a) { return call(ctx, std::move(a)...); }, std::move(decoded).value());
    answer = to_answer(co_await std::move(pending));
  } catch (...) {
    answer = Answer::failure(exception_text(std::current_exception()));
  }
  reply(std::move(answer));
}

template <class Tuple>
struct DropFirst;
template <class First, class... Rest>
struct DropFirst<std::tuple<First, Rest...>> {
  using type = std::tuple<Rest...>;
};
}  // namespace detail

template <class Fn, class... Keys>
Command async_command(std::string name, Fn handler, Keys... keys) {
  using Sig = detail::Signature<Fn>;
  static_assert(Sig::kArity == sizeof...(Keys), "one key per sent argument");
  Command c{std::move(name), Mode::Async, {std::string(keys)...}, {}};
  c.run = [handler, name = c.name, keys = c.keys](CommandContext ctx, JValue args, Reply reply) {
    asio::co_spawn(util::runtime().io(),
                   detail::async_task<typename Sig::Args>(handler, name, keys, ctx, std::move(args), std::move(reply)),
                   asio::detached);
  };
  return c;
}

// A plain handler, written as a synchronous one is, that runs on `executor` (a strand of a thread
// of its own) instead of the main thread: posted there as the call comes in, so the calls of every
// command on one strand run one at a time in the order they came, whatever they wait for. For work
// that waits on something slow outside the process (the credential store, which may take its
// whole call limit): neither the window's thread nor a shared thread waits with it.
template <class Executor, class Fn, class... Keys>
Command serial_command(std::string name, const Executor& executor, Fn handler, Keys... keys) {
  Command c = sync_command(std::move(name), handler, keys...);
  c.mode = Mode::Async;
  c.run = [run = std::move(c.run), executor](CommandContext ctx, JValue args, Reply reply) {
    asio::post(executor, [run, ctx, args = std::move(args), reply = std::move(reply)]() mutable {
      run(ctx, std::move(args), std::move(reply));
    });
  };
  return c;
}

// An async command whose handler also gets, right after the context, what `note(ctx)` answered
// when the call came in: on the dispatching thread, in the order the calls come in, where the
// handler itself runs later on a worker thread. So a call can tell what the calls sent before it
// asked for, whichever task runs first.
template <class Note, class Fn, class... Keys>
Command async_command_noting(std::string name, Note note, Fn handler, Keys... keys) {
  using Sig = detail::Signature<Fn>;
  static_assert(Sig::kArity == 1 + sizeof...(Keys), "what is noted, then one key per sent argument");
  using Sent = typename detail::DropFirst<typename Sig::Args>::type;
  Command c{std::move(name), Mode::Async, {std::string(keys)...}, {}};
  c.run = [note, handler, name = c.name, keys = c.keys](CommandContext ctx, JValue args, Reply reply) {
    auto call = [handler, noted = note(ctx)](CommandContext& ctx, auto&&... sent) {
      return handler(ctx, noted, std::forward<decltype(sent)>(sent)...);
    };
    asio::co_spawn(util::runtime().io(),
                   detail::async_task<Sent>(std::move(call), name, keys, ctx, std::move(args), std::move(reply)),
                   asio::detached);
  };
  return c;
}

// The whole table, in registration order.
const CommandTable& command_table();

}  // namespace pelorn::bridge
