/*
 * Downloads one file in steps that build on each other: download_model measures what an earlier
 * call left in the temporary file, asks the server for the total through probe_total, requests the
 * rest from that offset, and lets TempFileSink write the body. The sink's public fields are read
 * once http::stream returns, to tell a cancel, a local error and a network error apart. The file
 * is flushed, closed and measured before check_and_finalize hashes and renames it, so the
 * destination name comes last. Test URLs go through copy_test_file instead, with the same
 * temporary name and rename.
 */
#include "local_ai/downloader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "local_ai/model_files.hpp"
#include "platform/folders.hpp"
#include "util/http.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/sha256.hpp"
#include "util/unique_fd.hpp"
#include "util/write_behind.hpp"

namespace pelorn::local_ai {

namespace {

namespace http = util::http;

const util::log::Logger& logger() {
  static const auto l = util::log::get("pelorn::local_ai::downloader");
  return l;
}

constexpr const char* kUserAgent = "Mozilla/5.0 (compatible; Pelorn/0.1)";
// Model hosts hand their files out from storage hosts: follow them, but not forever.
constexpr unsigned kMaxRedirects = 10;
constexpr std::size_t kCopyBuffer = 64 * 1024;
constexpr std::size_t kHashBuffer = 1024 * 1024;

using Outcome = Result<void, DownloadFailure>;

Outcome failed(std::string text) { return fail(DownloadFailure{std::move(text)}); }
Outcome cancelled() { return fail(DownloadFailure{"Download cancelled", true}); }

// Reads errno at the moment of the call, so it has to come right after the failing system call,
// before a log line or a close can overwrite the value.
std::string errno_text() { return util::os_error_text(errno); }

// An empty range_from sends no Range header, as the probes need; 400 gives "bytes=400-", from byte
// 400 to the end. Zero still sends "bytes=0-", so even a fresh download may be answered with 206.
http::Request request_for(http::Method method, const std::string& url, std::optional<std::uint64_t> range_from) {
  http::Request r;
  r.method = method;
  r.url = url;
  r.headers.push_back({"User-Agent", kUserAgent});
  if (range_from) r.headers.push_back({"Range", fmt::format("bytes={}-", *range_from)});
  r.redirects = http::RedirectPolicy::follow(kMaxRedirects);
  return r;
}

// Takes the final answer's head and stops there: the probes never read a body.
class HeadOnly final : public http::StreamSink {
 public:
  explicit HeadOnly(const CancelToken& cancel) : cancel_(cancel) {}
  bool head(const http::ResponseHead& head) override {
    seen = head;
    // Returning false ends the transfer, and http::stream must report that as success: probe takes
    // a failed result for a failed request even when a head was seen.
    return false;
  }
  bool chunk(std::string_view) override { return false; }
  bool cancelled() override { return cancel_.raised(); }

  std::optional<http::ResponseHead> seen;

 private:
  const CancelToken& cancel_;
};

// One probe: the head of the answer, or how the probe failed.
Result<http::ResponseHead, DownloadFailure> probe(http::Method method, const std::string& url,
                                                   const CancelToken& cancel, std::string_view failure_prefix) {
  HeadOnly sink(cancel);
  auto sent = http::stream(request_for(method, url, std::nullopt), sink);
  // Checked before the result, so a request broken off by a cancel is reported as a cancel and is
  // not logged as an error.
  if (cancel.raised()) return fail(DownloadFailure{"Download cancelled", true});
  if (!sent || !sink.seen) {
    const std::string why = sent ? "no answer" : sent.error().text();
    auto text = fmt::format("{} {}: {}", failure_prefix, http::url_for_errors(url), why);
    logger().error("{}", text);
    return fail(DownloadFailure{std::move(text)});
  }
  return *sink.seen;
}

// The file's size from HEAD, else from the head of a GET; only a 2xx answer's length counts.
Result<std::uint64_t, DownloadFailure> probe_total(const std::string& url, const CancelToken& cancel) {
  const std::string shown = http::url_for_errors(url);
  logger().info("Getting file size from: {}", shown);
  PELORN_TRY_ASSIGN(auto head, probe(http::Method::Head, url, cancel, "Failed to get file size from"));
  // An error status, a missing length or a length of zero falls through to the GET below. A probe
  // that got no head has already returned its failure and gets no second try.
  if (head.success() && head.content_length && *head.content_length > 0) return *head.content_length;

  logger().warn("HEAD request returned 0 bytes, trying GET request to determine file size");
  PELORN_TRY_ASSIGN(auto got, probe(http::Method::Get, url, cancel, "Failed to get file size via GET from"));
  if (!got.success()) return fail(DownloadFailure{fmt::format("Server returned error status {} for {}", status_text(got.status), shown)});
  if (!got.content_length) {
    auto text = fmt::format("Server did not provide content length for {}", shown);
    logger().error("{}", text);
    return fail(DownloadFailure{std::move(text)});
  }
  return *got.content_length;
}

// Accepts the text only when from_chars consumes all of it: "1000" gives 1000, while "12a", "+5"
// and a number beyond 64 bits give nullopt. content_range_fits relies on nullopt comparing unequal
// to any number.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Whether "bytes <from>-<to>/<length>" continues the file at `offset`, and its length, when
// given ("*" is unknown), is `total`.
bool content_range_fits(std::string_view value, std::uint64_t offset, std::uint64_t total) {
  if (!value.starts_with("bytes ")) return false;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  if (parse_u64(value.substr(0, dash)) != offset) return false;
  const auto length = value.substr(slash + 1);
  return length == "*" || parse_u64(length) == total;
}

// The body of the download request, appended to the temporary file as it arrives.
class TempFileSink final : public http::StreamSink {
 public:
  TempFileSink(const std::string& url, const std::filesystem::path& temp, std::uint64_t offset, std::uint64_t total,
               const CancelToken& cancel, const DownloadProgress& progress)
      : url_(url), temp_(temp), offset_(offset), total_(total), cancel_(cancel), progress_(progress) {}

  // Decides between resuming and starting over. The file is opened only after the status and range
  // have passed, so an error answer or a wrong range leaves the partial file as it was.
  bool head(const http::ResponseHead& head) override {
    got_head = true;
    if (!head.success()) {
      error = fmt::format("Server returned error status {} for {}", status_text(head.status), url_);
      logger().error("{}", *error);
      return false;
    }
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
    // A 206 body is appended, so the count begins at offset_: with 400 of 1000 bytes on disk,
    // downloaded starts at 400. A range that starts elsewhere or names another length would join
    // pieces that do not belong together.
    if (head.status == 206) {
      const auto range = head.header("content-range");
      if (!range || !content_range_fits(*range, offset_, total_)) {
        error = fmt::format("Unexpected Content-Range from {}: {}", url_, range ? *range : "none");
        logger().error("{}", *error);
        return false;
      }
      downloaded = offset_;
    } else {
      // The server ignored the range (or none was asked): the body is the whole file.
      flags |= O_TRUNC;
      downloaded = 0;
    }
    fd = util::UniqueFd(::open(temp_.c_str(), flags, 0644));
    if (!fd) {
      error = "Failed to open temp file: " + errno_text();
      return false;
    }
    // The file is flushed before its rename: the disk writes it while the rest arrives.
    write_behind.emplace(fd.get(), downloaded);
    logger().info("Download started successfully, writing to: {}", temp_.string());
    return true;
  }

  bool chunk(std::string_view data) override {
    if (cancel_.raised()) {
      was_cancelled = true;
      return false;
    }
    // write may take fewer bytes than offered, so the loop goes on with what is left, and an
    // interrupted call is repeated. The count grows only by what was written.
    while (!data.empty()) {
      const ssize_t n = ::write(fd.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = "Failed to write chunk: " + errno_text();
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
      downloaded += static_cast<std::uint64_t>(n);
    }
    write_behind->written(downloaded);
    progress_(downloaded, total_);
    // More than the file's size can only end in a mismatch: stop filling the disk.
    return downloaded <= total_;
  }

  bool cancelled() override {
    // Remembers the cancel in was_cancelled, since download_model looks at that field first and
    // could otherwise report the broken transfer as a network error.
    if (cancel_.raised()) was_cancelled = true;
    return was_cancelled;
  }

  // Set before the status is looked at, so it means that the server answered at all; without it,
  // download_model words a network error as a failure to start.
  bool got_head = false;
  bool was_cancelled = false;
  std::optional<std::string> error;
  std::uint64_t downloaded = 0;
  util::UniqueFd fd;
  std::optional<util::WriteBehind> write_behind;

 private:
  const std::string& url_;
  const std::filesystem::path& temp_;
  std::uint64_t offset_;
  std::uint64_t total_;
  const CancelToken& cancel_;
  const DownloadProgress& progress_;
};

// The temporary file lies in the destination's folder, so rename swaps the name in one step
// without copying, and replaces a file already there. On failure the temporary file stays.
Outcome finalize(const std::filesystem::path& temp, const std::filesystem::path& destination) {
  if (::rename(temp.c_str(), destination.c_str()) != 0) return failed("Failed to move file: " + errno_text());
  return {};
}

// Hashes in pieces of kHashBuffer bytes, so memory use does not grow with the model's size. The
// error is the bare system text, to which check_and_finalize adds its prefix.
Result<std::string> sha256_of(const std::filesystem::path& file) {
  util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(errno_text());
  util::Sha256 hash;
  std::string buffer(kHashBuffer, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text());
    if (n == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hash.hex_digest();
}

// The checksum step on a complete temporary file, then the rename.
Outcome check_and_finalize(const std::filesystem::path& temp, const std::filesystem::path& destination,
                           const std::string& expected) {
  if (is_placeholder_checksum(expected)) {
    logger().warn("Skipping SHA256 verification for placeholder hash: {}", expected);
    return finalize(temp, destination);
  }
  auto actual = sha256_of(temp);
  if (!actual) return failed("Failed to read temp file: " + std::move(actual).error());
  // Compared as text, so the expected value has to use the same letter case as hex_digest.
  if (*actual != expected) {
    // A complete file with the wrong content is no start for a resume.
    ::unlink(temp.c_str());
    return failed(fmt::format("SHA256 mismatch: expected {}, got {}", expected, *actual));
  }
  return finalize(temp, destination);
}

// Without a network: the test model is copied in, through the temporary file like a download.
Outcome copy_test_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                       const CancelToken& cancel, const DownloadProgress& progress) {
  logger().info("Using local test file: {}", source.string());
  util::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return failed("Failed to open test file: " + errno_text());
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return failed("Failed to get test file size: " + errno_text());
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const auto temp = temp_path_for(destination);
  util::UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) return failed("Failed to create destination: " + errno_text());

  // A lambda, so that a cancel and a read, write or flush failure all return to one place, where
  // the output is closed and the partial file removed.
  auto copied_all = [&]() -> Outcome {
    std::string buffer(kCopyBuffer, '\0');
    std::uint64_t copied = 0;
    for (;;) {
      if (cancel.raised()) return cancelled();
      const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failed("Read error: " + errno_text());
      if (n == 0) break;
      for (std::string_view left(buffer.data(), static_cast<std::size_t>(n)); !left.empty();) {
        const ssize_t w = ::write(out.get(), left.data(), left.size());
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return failed("Failed to write: " + errno_text());
        left.remove_prefix(static_cast<std::size_t>(w));
      }
      copied += static_cast<std::uint64_t>(n);
      progress(copied, size);
    }
    if (::fsync(out.get()) != 0) return failed("Failed to flush: " + errno_text());
    return {};
  }();
  out.reset();
  if (!copied_all) {
    // A part of the test file is worth nothing: the next call copies it whole anyway.
    ::unlink(temp.c_str());
    return copied_all;
  }
  PELORN_TRY(finalize(temp, destination));
  logger().info("Local test file copied successfully");
  return {};
}

std::optional<std::filesystem::path> test_source(const std::string& url) {
  if (!url.starts_with("local://") && !url.starts_with("test://")) return std::nullopt;
  const auto home = platform::home_dir().value_or("/tmp");
  auto source = home / ".pelorn" / "models" / "test-model.gguf";
  std::error_code ec;
  if (!std::filesystem::exists(source, ec)) return std::nullopt;
  return source;
}

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& destination) {
  auto temp = destination;
  // Replaces only the last extension, so "a.q4.gguf" keeps "a.q4". Destinations that differ in
  // nothing but that extension share one temporary file.
  temp.replace_extension(kPartialDownloadExtension);
  return temp;
}

bool is_placeholder_checksum(std::string_view expected) {
  return expected.starts_with("placeholder_") || expected.starts_with("sha256_");
}

std::string status_text(long status) {
  auto text = http::status_text(status);
  if (text == std::to_string(status)) text += " <unknown status code>";
  return text;
}

Outcome download_model(const DownloadJob& job, const CancelToken& cancel, const DownloadProgress& progress) {
  // Cancelled before it began (a cancel that came as the download was being set up).
  if (cancel.raised()) return cancelled();
  const auto& url = job.url;
  std::error_code ec;
  if (job.destination.has_parent_path()) {
    std::filesystem::create_directories(job.destination.parent_path(), ec);
    if (ec) return failed("Failed to create directory: " + util::os_error_text(ec.value()));
  }
  if (auto source = test_source(url)) return copy_test_file(*source, job.destination, cancel, progress);

  const auto temp = temp_path_for(job.destination);
  std::uint64_t offset = 0;
  struct stat info {};
  // The temporary file's size is the resume point; no other record is kept. A missing file means
  // starting at 0, while another stat error ends the call before the network is used.
  if (::stat(temp.c_str(), &info) == 0)
    offset = static_cast<std::uint64_t>(info.st_size);
  else if (errno != ENOENT)
    return failed("Failed to get temp file metadata: " + errno_text());

  PELORN_TRY_ASSIGN(const std::uint64_t total, probe_total(url, cancel));
  logger().info("File size: {} bytes", total);

  if (offset > total) {
    // Not a prefix of this file (another file's, or one that grew past it): start over.
    logger().warn("Temp file is larger than the file ({} > {} bytes), downloading again", offset, total);
    if (::unlink(temp.c_str()) != 0) return failed("Failed to get temp file metadata: " + errno_text());
    offset = 0;
  }
  // With a total of 1000, a file of 1200 bytes was removed above and starts at 0, one of 400
  // resumes at byte 400, and one of exactly 1000 needs no request for the body, since a range from
  // 1000 would lie past the end.
  if (offset == total) {
    PELORN_TRY(check_and_finalize(temp, job.destination, job.expected_sha256));
    // No chunk was written in this call, so progress is brought to the end here.
    progress(total, total);
    logger().info("Model successfully downloaded to {}", job.destination.string());
    return {};
  }

  const std::string shown = http::url_for_errors(url);
  logger().info("Downloading from: {} with range: bytes={}-", shown, offset);
  TempFileSink sink(shown, temp, offset, total, cancel, progress);
  auto sent = http::stream(request_for(http::Method::Get, url, offset), sink);
  // The order matters: when the sink stops the transfer, its own reason says more than what
  // http::stream returns, so it comes first. After a transfer error the bytes already written stay
  // for the next call to resume.
  if (sink.was_cancelled) return cancelled();
  if (sink.error) return failed(std::move(*sink.error));
  if (!sent) {
    if (!sink.got_head) {
      auto text = fmt::format("Failed to start download from {}: {}", shown, sent.error().text());
      logger().error("{}", text);
      return failed(std::move(text));
    }
    return failed("Download error: " + sent.error().text());
  }
  // Written, on disk and closed before anything reads it or gives it its final name.
  if (::fsync(sink.fd.get()) != 0) {
    auto text = "Failed to flush file: " + errno_text();
    logger().error("{}", text);
    return failed(std::move(text));
  }
  sink.fd.reset();
  logger().info("Download completed: {} bytes written to {}", sink.downloaded, temp.string());

  // Asks the file system instead of relying on the sink's count, so the check covers what is
  // really under the name about to be renamed.
  if (::stat(temp.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      auto text = fmt::format("Downloaded file not found at {}", temp.string());
      logger().error("{}", text);
      return failed(std::move(text));
    }
    return failed("Failed to get temp file metadata: " + errno_text());
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  logger().info("Temp file size: {} bytes", size);
  if (size != total) {
    // Shorter: the server ended early, the next call resumes. Longer: no prefix of the file.
    if (size > total) ::unlink(temp.c_str());
    return failed(fmt::format("Downloaded file size mismatch: expected {} bytes, got {}", total, size));
  }
  PELORN_TRY(check_and_finalize(temp, job.destination, job.expected_sha256));
  logger().info("Model successfully downloaded to {}", job.destination.string());
  return {};
}

}  // namespace pelorn::local_ai
