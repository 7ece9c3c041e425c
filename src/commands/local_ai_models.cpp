#include "commands/local_ai_models.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

#include "bridge/json_writer.hpp"
#include "local_ai/downloader.hpp"
#include "local_ai/paths.hpp"
#include "state/app_state.hpp"
#include "util/http.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace pelorn::commands {

namespace {

const util::log::Logger& logger() {
  static const auto l = util::log::get("pelorn::commands::local_ai");
  return l;
}

// The page redraws a bar, not a counter: a few events a second are plenty, and one per chunk
// would be tens of thousands per GiB.
constexpr std::chrono::milliseconds kProgressInterval{100};

// Emits a download's progress: its first report, then at most one per interval, and always the
// one that completes the file.
class ProgressEvents {
 public:
  ProgressEvents(bridge::AppHandle& app, const std::string& model_id)
      : app_(app), model_id_(model_id), name_(download_event_name(model_id)) {}

  void operator()(std::uint64_t downloaded, std::uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (sent_any_ && downloaded != total && now - last_ < kProgressInterval) return;
    sent_any_ = true;
    last_ = now;
    const double fraction = total > 0 ? static_cast<double>(downloaded) / static_cast<double>(total) : 0.0;
    const double percent = std::clamp(std::trunc(fraction * 100.0), 0.0,
                                      static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
    logger().debug("Download progress for {}: {}/{} bytes ({}%)", model_id_, downloaded, total,
                   static_cast<std::uint32_t>(percent));
    bridge::JsonWriter w;
    w.begin_object();
    w.field("model_id", model_id_);
    w.field("bytes_downloaded", downloaded);
    w.field("total_bytes", total);
    w.field("percent_complete", fraction);
    w.end_object();
    // A refused event name only loses the progress; the download goes on.
    (void)app_.emit(name_, std::move(w).str());
  }

 private:
  bridge::AppHandle& app_;
  const std::string& model_id_;
  std::string name_;
  bool sent_any_ = false;
  std::chrono::steady_clock::time_point last_;
};

// The primary URL, then after any failure but a cancel the mirror, both into the same temporary
// file. Runs on the blocking pool, holding the id's writer lock throughout.
Result<void, local_ai::DownloadFailure> run_download(const std::string& model_id, local_ai::DownloadJob job,
                                                     const std::optional<std::string>& mirror_url,
                                                     const local_ai::DownloadRegistry::Registration& registration,
                                                     const local_ai::DownloadProgress& progress) {
  std::lock_guard writer(*registration.writer);
  auto primary = local_ai::download_model(job, registration.cancel, progress);
  if (primary || primary.error().cancelled || !mirror_url) return primary;
  logger().warn("Primary URL failed for {}, retrying with mirror URL: {}", model_id,
                util::http::url_for_errors(*mirror_url));
  job.url = *mirror_url;
  return local_ai::download_model(job, registration.cancel, progress);
}

}  // namespace

std::string download_event_name(const std::string& model_id) {
  std::string name = "local-ai://download/" + model_id;
  std::replace(name.begin(), name.end(), '.', '-');
  return name;
}

asio::awaitable<Result<std::vector<local_ai::DownloadedModel>>> local_ai_list_downloaded(bridge::CommandContext&) {
  co_return co_await util::on_blocking_pool([]() -> Result<std::vector<local_ai::DownloadedModel>> {
    PELORN_TRY_ASSIGN(auto models, local_ai::models_dir());
    return local_ai::list_models(models);
  });
}

asio::awaitable<Result<void>> local_ai_delete_model(bridge::CommandContext&, std::string model_id) {
  co_return co_await util::on_blocking_pool([&model_id]() -> Result<void> {
    if (!local_ai::is_valid_model_id(model_id)) return fail("Model not found: " + model_id);
    PELORN_TRY_ASSIGN(auto models, local_ai::models_dir());
    return local_ai::delete_model(models, model_id);
  });
}

asio::awaitable<Result<void>> local_ai_download_model(bridge::CommandContext& ctx, std::string model_id,
                                                      std::string url, std::optional<std::string> mirror_url,
                                                      std::string sha256) {
  logger().info("=== local_ai_download_model called ===");
  logger().info("\nModel ID: {}", model_id);
  logger().info("URL: {}", util::http::url_for_errors(url));
  logger().info("URL length: {}", url.size());
  logger().info("Mirror URL: {}", mirror_url ? util::http::url_for_errors(*mirror_url) : std::string("(none)"));
  logger().info("SHA256: {}", sha256);
  // The id names a file in the models folder and nothing else.
  if (!local_ai::is_valid_model_id(model_id)) co_return fail("Invalid model id: " + model_id);
  // Reserved when the call came in (see the command's registration below).
  auto registration = ctx.state.downloads().take(model_id);
  auto models = co_await util::on_blocking_pool([] { return local_ai::models_dir(); });
  if (!models) {
    registration.writer.reset();
    ctx.state.downloads().remove(model_id, registration.cancel);
    co_return fail(std::move(models).error());
  }

  local_ai::DownloadJob job{std::move(url), local_ai::model_file_path(*models, model_id), std::move(sha256)};
  ProgressEvents events(ctx.app, model_id);
  const local_ai::DownloadProgress progress = std::ref(events);
  std::optional<std::string> task_failure;
  Result<void, local_ai::DownloadFailure> outcome;
  try {
    outcome = co_await util::on_blocking_pool(
        [&] { return run_download(model_id, std::move(job), mirror_url, registration, progress); });
  } catch (const std::exception& e) {
    task_failure = e.what();
  }
  registration.writer.reset();
  ctx.state.downloads().remove(model_id, registration.cancel);
  if (task_failure) {
    logger().error("Download task error for {}: {}", model_id, *task_failure);
    co_return fail("Download task failed: " + *task_failure);
  }
  if (!outcome) {
    logger().error("Download failed for model {}: {}", model_id, outcome.error().text);
    co_return fail(std::move(outcome).error().text);
  }
  logger().info("Download completed for model: {}", model_id);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> local_ai_cancel_download(bridge::CommandContext& ctx, std::string model_id) {
  if (!ctx.state.downloads().cancel(model_id)) co_return fail("No active download for model: " + model_id);
  co_return Result<void>{};
}

void register_local_ai_model_commands(bridge::CommandTable& table) {
  using bridge::async_command;
  table.add(async_command("local_ai_list_downloaded", &local_ai_list_downloaded));
  table.add(async_command("local_ai_delete_model", &local_ai_delete_model, "modelId"));
  bridge::Command download = async_command("local_ai_download_model", &local_ai_download_model, "modelId", "url",
                                           "mirrorUrl", "sha256");
  // The download is known for cancelling from the moment it is asked for, in the order the calls
  // come in, not from when its task first runs on a worker thread: a cancel sent right after it
  // would otherwise find nothing and let it run.
  download.run = [run = std::move(download.run)](bridge::CommandContext ctx, bridge::JValue args,
                                                 bridge::Reply reply) {
    const bridge::JValue* id = args.is_object() ? args.find("modelId") : nullptr;
    if (id && id->kind == bridge::JValue::Kind::String && local_ai::is_valid_model_id(id->string)) {
      auto& downloads = ctx.state.downloads();
      const auto registration = downloads.reserve(id->string);
      reply = [&downloads, model_id = id->string, cancel = registration.cancel,
               reply = std::move(reply)](bridge::Answer answer) {
        downloads.release(model_id, cancel);
        reply(std::move(answer));
      };
    }
    run(ctx, std::move(args), std::move(reply));
  };
  table.add(std::move(download));
  table.add(async_command("local_ai_cancel_download", &local_ai_cancel_download, "modelId"));
}

}  // namespace pelorn::commands
