#include "bridge/events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <thread>

#include "bridge/args.hpp"

namespace pelorn::bridge {
namespace {

// A sink that runs main-thread work when the test says so and records each batch.
class FakeSink : public EventSink {
 public:
  void post_to_main(std::function<void()> fn) override {
    std::lock_guard lock(mu);
    posted.push_back(std::move(fn));
  }
  // Runs with the others; the delay asked for is noted.
  void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    std::lock_guard lock(mu);
    delays.push_back(delay);
    posted.push_back(std::move(fn));
  }
  void deliver(std::string batch_json, std::function<void()> done) override {
    batches.push_back(std::move(batch_json));
    pending_done.push_back(std::move(done));
  }
  void run_main() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (posted.empty()) return;
        fn = std::move(posted.front());
        posted.pop_front();
      }
      fn();
    }
  }
  void finish_batch() {
    auto done = std::move(pending_done.front());
    pending_done.pop_front();
    done();
  }

  std::mutex mu;
  std::deque<std::function<void()>> posted;
  std::vector<std::string> batches;
  std::deque<std::function<void()>> pending_done;
  std::vector<std::chrono::milliseconds> delays;
};

TEST(EventNames, OnlyLettersDigitsAndSeparators) {
  EXPECT_TRUE(is_valid_event_name("ssh://data/0b6f-41a2"));
  EXPECT_TRUE(is_valid_event_name("local-ai://download/qwen2_5-coder"));
  EXPECT_TRUE(is_valid_event_name("download-progress"));
  EXPECT_FALSE(is_valid_event_name(""));
  EXPECT_FALSE(is_valid_event_name("a b"));
  EXPECT_FALSE(is_valid_event_name("ssh://data/x.y"));
  EXPECT_FALSE(is_valid_event_name("evil\"]);alert(1)//"));
}

TEST(EventHub, DeliversOnlyToListenersThatExistAtEmission) {
  FakeSink sink;
  EventHub hub(sink);
  EXPECT_TRUE(hub.emit("menu://settings", "null"));  // nobody listens: dropped
  const uint32_t id = hub.listen("menu://settings", 7);
  EXPECT_TRUE(hub.emit("menu://settings", "null"));
  EXPECT_FALSE(hub.emit("bad name", "null"));
  sink.run_main();
  ASSERT_EQ(sink.batches.size(), 1u);
  EXPECT_EQ(sink.batches[0], "[[\"menu://settings\",[[" + std::to_string(id) + ",7]],null]]");

  hub.unlisten("menu://settings", id);
  sink.finish_batch();
  EXPECT_TRUE(hub.emit("menu://settings", "null"));
  sink.run_main();
  EXPECT_EQ(sink.batches.size(), 1u);
  EXPECT_FALSE(hub.has_listeners("menu://settings"));
}

// A new document reuses the callback ids of the one before it: whatever the old one listened to,
// and what was queued for it, must not reach the new one's callbacks.
TEST(EventHub, ANewDocumentHearsEachEventOnceThroughItsOwnListener) {
  FakeSink sink;
  EventHub hub(sink);
  hub.listen("e2e://once", 5);
  hub.listen("e2e://once", 5);  // a second subscription of the same callback is the page's own doing
  ASSERT_TRUE(hub.emit("e2e://once", "\"queued\""));
  ASSERT_TRUE(hub.emit_held("ssh://status/s", "\"held\"", 1024));

  hub.drop_listeners();
  EXPECT_FALSE(hub.has_listeners("e2e://once"));
  EXPECT_EQ(hub.queued_bytes("e2e://once"), 0u);
  const uint32_t id = hub.listen("e2e://once", 5);
  hub.listen("ssh://status/s", 6);
  ASSERT_TRUE(hub.emit("e2e://once", "\"after\""));
  sink.run_main();
  ASSERT_EQ(sink.batches.size(), 1u);
  EXPECT_EQ(sink.batches[0], "[[\"ssh://status/s\",[[" + std::to_string(id + 1) + ",6]],\"held\"],[\"e2e://once\",[[" +
                                 std::to_string(id) + ",5]],\"after\"]]");
}

// Long enough that no test machine finishes a batch within it: pacing never depends on timing.
constexpr std::chrono::milliseconds kLongInterval = std::chrono::hours(1);

TEST(EventHub, FloodIsBatchedInOrderWithOneCallInFlight) {
  FakeSink sink;
  EventHub hub(sink, kLongInterval);
  hub.listen("ssh://data/s1", 1);
  const std::string chunk(4096, 'x');
  constexpr int kEvents = 1000;  // ~4 MiB: several batches
  std::thread producer([&] {
    for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(hub.emit("ssh://data/s1", "[" + std::to_string(i) + ",\"" + chunk + "\"]"));
  });
  producer.join();
  size_t payload_bytes = 0;
  for (int i = 0; i < kEvents; ++i) payload_bytes += chunk.size() + 5 + std::to_string(i).size();  // [i,"chunk"]
  EXPECT_EQ(hub.queued_bytes("ssh://data/s1"), payload_bytes) << "what a producer holds back on";

  int next = 0;
  while (next < kEvents) {
    const size_t queued_before = hub.queued_bytes("ssh://data/s1");
    sink.run_main();
    EXPECT_LT(hub.queued_bytes("ssh://data/s1"), queued_before) << "a batch handed over leaves the count";
    ASSERT_EQ(sink.pending_done.size(), 1u) << "exactly one batch in flight";
    const std::string& batch = sink.batches.back();
    EXPECT_LE(batch.size(), EventHub::kMaxBatchBytes + 8192);
    auto parsed = parse_json(batch);
    ASSERT_TRUE(parsed);
    for (const auto& entry : parsed->items) {
      ASSERT_EQ(entry.items.size(), 3u);
      EXPECT_EQ(entry.items[2].items[0].uint_value, static_cast<uint64_t>(next)) << "order kept";
      ++next;
    }
    sink.finish_batch();
  }
  EXPECT_GT(sink.batches.size(), 3u);
  // Every batch after a full one waited for its turn; the first went at once.
  EXPECT_EQ(sink.delays.size(), sink.batches.size() - 1);
  for (auto delay : sink.delays) {
    EXPECT_GT(delay.count(), 0);
    EXPECT_LE(delay, kLongInterval);
  }
  sink.run_main();
  EXPECT_TRUE(sink.pending_done.empty());
  EXPECT_EQ(hub.queued_bytes("ssh://data/s1"), 0u);
}

TEST(EventHub, OnlyAFloodIsPaced) {
  FakeSink sink;
  EventHub hub(sink, kLongInterval);
  hub.listen("ssh://data/s4", 5);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(hub.emit("ssh://data/s4", "[97]"));
    sink.run_main();
    sink.finish_batch();
  }
  EXPECT_EQ(sink.batches.size(), 3u);
  EXPECT_TRUE(sink.delays.empty()) << "keystroke echoes go out at once";

  const std::string full = "\"" + std::string(EventHub::kMaxBatchBytes, 'x') + "\"";
  ASSERT_TRUE(hub.emit("ssh://data/s4", full));
  ASSERT_TRUE(hub.emit("ssh://data/s4", full));
  sink.run_main();
  sink.finish_batch();
  sink.run_main();
  ASSERT_EQ(sink.delays.size(), 1u) << "a full batch that follows a full batch waits";
  sink.finish_batch();
  ASSERT_TRUE(hub.emit("ssh://data/s4", "[97]"));
  sink.run_main();
  EXPECT_EQ(sink.delays.size(), 1u) << "an echo right after a flood goes out at once";
  sink.finish_batch();
  ASSERT_TRUE(hub.emit("ssh://data/s4", full));
  sink.run_main();
  EXPECT_EQ(sink.delays.size(), 1u) << "a small batch ends the pacing";
  EXPECT_EQ(sink.batches.size(), 7u);
}

TEST(EventHub, HeldEventsCountOnceTheyAreQueued) {
  FakeSink sink;
  EventHub hub(sink);
  ASSERT_TRUE(hub.emit_held("ssh://data/s2", "[1,2,\"x\"]", 1024));  // not packed: 9 bytes as it is
  EXPECT_EQ(hub.queued_bytes("ssh://data/s2"), 0u) << "held for a listener, not queued for the page";
  hub.listen("ssh://data/s2", 3);
  EXPECT_EQ(hub.queued_bytes("ssh://data/s2"), 9u);
  sink.run_main();
  EXPECT_EQ(hub.queued_bytes("ssh://data/s2"), 0u);
}

// What a late listener receives of a name's held events: past the cap the oldest go, never the
// newest, however large (a transfer's end naming a long path, a server's long failure message).
TEST(EventHub, AHeldNameKeepsItsNewestEventWhateverItsSize) {
  struct Case {
    const char* label;
    std::vector<size_t> emitted;    // payload sizes, in order
    std::vector<size_t> delivered;  // what reaches the first listener
  };
  constexpr size_t kCap = 4096;
  const Case cases[] = {
      {"one event above the cap", {5000}, {5000}},
      {"progress, then a last event above the cap", {100, 100, 100, 4100}, {4100}},
      {"events above the cap, each replacing the one before", {4052, 4052, 4052}, {4052}},
      {"oldest dropped until under the cap", {2000, 2000, 1000}, {2000, 1000}},
      {"a large old event goes for a small last one", {5000, 100}, {100}},
      {"under the cap: all kept", {100, 200, 300}, {100, 200, 300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeSink sink;
    EventHub hub(sink);
    // Each payload a JSON string of its own letter, so the order shows.
    std::vector<std::string> payloads;
    for (size_t i = 0; i < c.emitted.size(); ++i) {
      payloads.push_back('"' + std::string(c.emitted[i] - 2, char('a' + i)) + '"');
      ASSERT_TRUE(hub.emit_held("sftp://progress/t", payloads.back(), kCap));
    }
    const uint32_t id = hub.listen("sftp://progress/t", 9);
    sink.run_main();
    ASSERT_EQ(sink.batches.size(), 1u);
    std::string expected = "[";
    for (size_t i = 0, kept = 0; i < c.emitted.size(); ++i) {
      // The kept ones are the last `delivered.size()` emitted.
      if (i < c.emitted.size() - c.delivered.size()) continue;
      EXPECT_EQ(payloads[i].size(), c.delivered[kept++]);
      if (expected.size() > 1) expected += ',';
      expected += "[\"sftp://progress/t\",[[" + std::to_string(id) + ",9]]," + payloads[i] + "]";
    }
    EXPECT_EQ(sink.batches[0], expected + "]");
  }
}

// A page listener far behind holds back its event's producer, never the queue: what is queued for
// it and every other event still go out, and the hold ends with the listener.
TEST(EventHub, AHoldStopsItsProducerNotTheQueue) {
  FakeSink sink;
  EventHub hub(sink);
  const std::string a = "ssh://data/a", b = "ssh://data/b";
  const uint32_t la = hub.listen(a, 1);
  const uint32_t la2 = hub.listen(a, 2);
  const uint32_t lb = hub.listen(b, 3);
  ASSERT_TRUE(hub.emit(a, "\"0123456789\""));  // 12 bytes as they travel
  ASSERT_TRUE(hub.emit(b, "\"0123\""));
  EXPECT_EQ(hub.queued_bytes(a), 12u);
  EXPECT_EQ(hub.queued_bytes(b), 6u);
  EXPECT_TRUE(hub.backlogged(a, 11)) << "more queued than the producer allows";
  EXPECT_FALSE(hub.backlogged(a, 12));

  hub.hold(a, la, true);
  hub.hold(a, lb, true);  // not a listener of a: nothing
  hub.hold("ssh://data/none", la, true);
  EXPECT_TRUE(hub.backlogged(a, 1 << 20));
  EXPECT_FALSE(hub.backlogged(b, 1 << 20)) << "only the held event's producer waits";
  EXPECT_FALSE(hub.backlogged("ssh://data/none", 1 << 20));
  ASSERT_TRUE(hub.emit(b, "\"later\""));
  sink.run_main();
  ASSERT_EQ(sink.batches.size(), 1u) << "the queue goes out while a listener holds";
  const std::string to_a = "[[" + std::to_string(la) + ",1],[" + std::to_string(la2) + ",2]]";
  const std::string to_b = "[[" + std::to_string(lb) + ",3]]";
  EXPECT_EQ(sink.batches[0], "[[\"ssh://data/a\"," + to_a + ",\"0123456789\"],[\"ssh://data/b\"," + to_b +
                                 ",\"0123\"],[\"ssh://data/b\"," + to_b + ",\"later\"]]");
  EXPECT_EQ(hub.queued_bytes(a), 0u);
  EXPECT_TRUE(hub.backlogged(a, 1 << 20)) << "held until let go, however empty the queue";

  hub.hold(a, la2, true);
  hub.hold(a, la, false);
  EXPECT_TRUE(hub.backlogged(a, 1 << 20)) << "any listener that holds keeps the producer waiting";
  hub.unlisten(a, la2);
  EXPECT_FALSE(hub.backlogged(a, 1 << 20)) << "a hold ends with its listener (a closed tab)";
}

TEST(PackByteArray, OnlyExactByteArraysArePacked) {
  struct Case {
    const char* json;
    std::optional<std::string> packed;
  };
  const Case cases[] = {
      {"[0]", "AA=="},
      {"[255,0,104,105]", "/wBoaQ=="},
      {"[104,105,33]", "aGkh"},
      {"[]", std::nullopt},          // nothing to gain
      {"[256]", std::nullopt},       // not a byte
      {"[1000]", std::nullopt},
      {"[01]", std::nullopt},        // not JSON
      {"[1, 2]", std::nullopt},      // spacing: not what the writer makes, so left alone
      {"[-1]", std::nullopt},
      {"[1.5]", std::nullopt},
      {"[1,]", std::nullopt},
      {"[,1]", std::nullopt},
      {"[[1]]", std::nullopt},
      {"[\"1\"]", std::nullopt},
      {"{\"a\":1}", std::nullopt},
      {"1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pack_byte_array(c.json), c.packed) << c.json;
}

TEST(PackBytes, UnpackGivesTheSameBytesAndRefusesWhatIsNoBase64) {
  for (size_t n = 0; n <= 7; ++n) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(251 - 37 * i));
    EXPECT_EQ(unpack_bytes(pack_bytes(bytes)), bytes) << n << " bytes";
  }
  for (const char* bad : {"A", "AAA", "AA=A", "A A=", " AAA", "AAA\n", "****"})
    EXPECT_EQ(unpack_bytes(bad), std::nullopt) << bad;
}

TEST(EventHub, ByteArraysTravelPackedAndOtherPayloadsAsTheyAre) {
  FakeSink sink;
  EventHub hub(sink);
  hub.listen("ssh://data/s3", 4);
  ASSERT_TRUE(hub.emit("ssh://data/s3", "[104,105]"));
  ASSERT_TRUE(hub.emit("ssh://data/s3", "{\"status\":\"connected\"}"));
  EXPECT_EQ(hub.queued_bytes("ssh://data/s3"), 4u + 22u) << "counted as they travel";
  sink.run_main();
  ASSERT_EQ(sink.batches.size(), 1u);
  EXPECT_EQ(sink.batches[0],
            "[[\"ssh://data/s3\",[[1,4]],\"aGk=\",1],[\"ssh://data/s3\",[[1,4]],{\"status\":\"connected\"}]]");
  sink.finish_batch();

  // Bytes given as bytes travel exactly as their array of numbers does, held ones too, and an
  // empty one as the empty array.
  const std::uint8_t hi[] = {104, 105};
  ASSERT_TRUE(hub.emit_held_bytes("ssh://data/s3", hi, 1024));
  ASSERT_TRUE(hub.emit_held_bytes("ssh://data/s3", {}, 1024));
  ASSERT_TRUE(hub.emit_held_bytes("ssh://data/s4", hi, 1024));
  EXPECT_FALSE(hub.emit_held_bytes("bad name", hi, 1024));
  hub.listen("ssh://data/s4", 5);
  sink.run_main();
  ASSERT_EQ(sink.batches.size(), 2u);
  EXPECT_EQ(sink.batches[1],
            "[[\"ssh://data/s3\",[[1,4]],\"aGk=\",1],[\"ssh://data/s3\",[[1,4]],[]],[\"ssh://data/s4\",[[2,5]],\"aGk=\",1]]");
}

}  // namespace
}  // namespace pelorn::bridge
