#pragma once
// Fetches one model file over http(s) into the models folder. The body goes to "<stem>.tmp" beside
// the destination and is appended to what an earlier, interrupted call left there (a Range
// request); only a complete file of the probed size, checked against the expected SHA-256 unless
// that is a placeholder, is renamed to the destination. Failures and cancels keep the temporary
// file for the next call, except where keeping it could only produce a wrong file (a checksum
// mismatch, a file longer than the total).
//
// A URL starting "local://" or "test://" copies $HOME/.pelorn/models/test-model.gguf instead, when
// that file exists (development without a network).
//
// Blocking: run it on the blocking pool. Errors are the texts the user sees.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "local_ai/cancel_signal.hpp"
#include "util/result.hpp"

namespace pelorn::local_ai {

struct DownloadFailure {
  std::string text;
  bool cancelled = false;  // the cancel signal ended it ("Download cancelled")
};

// Bytes in the temporary file so far (an earlier partial download's included) and the total.
using DownloadProgress = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

struct DownloadJob {
  std::string url;
  std::filesystem::path destination;
  std::string expected_sha256;
};

Result<void, DownloadFailure> download_model(const DownloadJob& job, const CancelToken& cancel,
                                             const DownloadProgress& progress);

// "<stem>.tmp" beside `destination`.
std::filesystem::path temp_path_for(const std::filesystem::path& destination);

// Values starting "placeholder_" or "sha256_" stand for "no checksum known".
bool is_placeholder_checksum(std::string_view expected);

// "404 Not Found"; "599 <unknown status code>" for a status without a standard phrase.
std::string status_text(long status);

}  // namespace pelorn::local_ai
