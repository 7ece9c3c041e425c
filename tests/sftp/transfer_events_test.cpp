// A transfer's progress events: their payload, and one per 32 KiB of the source in order whatever
// order the pieces complete in.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>
#include <vector>

#include "sftp/transfer.hpp"
#include "support/fake_app_handle.hpp"

namespace pelorn::sftp {
namespace {

constexpr const char* kId = "5b0c4a8e-1d2f-4c3b-9a7e-6f5d4c3b2a19";

std::vector<std::uint64_t> transferred_of(const test::FakeAppHandle& app) {
  std::vector<std::uint64_t> out;
  for (const auto& [name, payload] : app.events()) {
    EXPECT_EQ(name, std::string("sftp://progress/") + kId);
    out.push_back(nlohmann::json::parse(payload)["transferred"].get<std::uint64_t>());
  }
  return out;
}

TEST(TransferEvents, PayloadHasTheFiveMembersAndAnErrorOnlyOnFailure) {
  TransferProgress p{kId, "/home/u/a b.txt", 32768, 1u << 20, false, std::nullopt};
  EXPECT_EQ(bridge::to_json_text(p),
            std::string(R"({"transferId":")") + kId +
                R"(","remotePath":"/home/u/a b.txt","transferred":32768,"total":1048576,"done":false})");

  test::FakeAppHandle app;
  ProgressEvents events(app, kId, "/r");
  events.set_total(100000);
  events.advance(40000);
  events.failed(SftpError::protocol(ProtocolError::recv_none()));
  const auto emitted = app.events();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted.back().second, std::string(R"({"transferId":")") + kId +
                                       R"(","remotePath":"/r","transferred":40000,"total":100000,"done":false,)"
                                       R"("error":"SFTP error: recv none message"})");
}

TEST(TransferEvents, OnePerChunkOfTheSourceThenDone) {
  struct Case {
    std::uint64_t size;
    std::vector<std::uint64_t> expected;  // the last one is the done event
  };
  const Case cases[] = {
      {0, {0}},
      {1, {1, 1}},
      {32768, {32768, 32768}},
      {32769, {32768, 32769, 32769}},
      {100000, {32768, 65536, 98304, 100000, 100000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    test::FakeAppHandle app;
    ProgressEvents events(app, kId, "/r");
    events.set_total(c.size);
    // As a pipelined transfer reports: the prefix grows by whole requests, not by chunks.
    for (std::uint64_t at = 0; at < c.size;) {
      at = std::min(c.size, at + 70000);
      events.advance(at);
    }
    events.finish(c.size);
    EXPECT_EQ(transferred_of(app), c.expected);
    const auto last = nlohmann::json::parse(app.events().back().second);
    EXPECT_TRUE(last["done"].get<bool>());
    EXPECT_EQ(last["total"].get<std::uint64_t>(), c.size);
    for (size_t i = 0; i + 1 < app.events().size(); ++i)
      EXPECT_FALSE(nlohmann::json::parse(app.events()[i].second)["done"].get<bool>());
  }
}

TEST(TransferEvents, CompletedRangesCountTheUnbrokenPrefix) {
  // Pieces of 1000 bytes, the last short, completing in a random order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
  for (std::uint64_t at = 0; at < 10500; at += 1000) pieces.emplace_back(at, std::min<std::uint64_t>(1000, 10500 - at));
  std::mt19937 shuffle(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(pieces.begin(), pieces.end(), shuffle);
    CompletedRanges done;
    std::uint64_t last = 0;
    for (const auto& [offset, length] : pieces) {
      done.add(offset, length);
      EXPECT_GE(done.contiguous(), last);
      last = done.contiguous();
    }
    EXPECT_EQ(done.contiguous(), 10500u);
  }
  CompletedRanges gap;
  gap.add(0, 10);
  gap.add(20, 10);
  EXPECT_EQ(gap.contiguous(), 10u) << "a hole stops the count";
  gap.add(10, 5);
  gap.add(15, 5);
  EXPECT_EQ(gap.contiguous(), 30u);
}

}  // namespace
}  // namespace pelorn::sftp
