/*
 * Feeds event stream text to an EventStreamRelay, in pieces or whole, and checks the payloads that
 * reach its callback. Line ends, not the borders between pieces, decide what is emitted, and
 * finish() delivers a last line that has no LF. Other tests cover the state kept between calls:
 * the unfinished line, the last event id and the retry time, and which of these resetLine() and
 * reset() drop.
 */
#include "proxy/event_stream.h"

#include <gtest/gtest.h>

namespace wistmoor::proxy {
namespace {

// Copies the payloads into strings inside the callback, so the result does not depend on how long
// the views stay valid. pieceSize must be above zero, or the loop would not advance. An empty
// stream is never fed and only finished.
std::vector<std::string> relay(const std::string& stream, std::size_t pieceSize) {
  std::vector<std::string> out;
  EventStreamRelay relay([&](std::span<const std::string_view> payloads) { out.insert(out.end(), payloads.begin(), payloads.end()); });
  for (std::size_t i = 0; i < stream.size(); i += pieceSize) relay.feed(std::string_view(stream).substr(i, pieceSize));
  relay.finish();
  return out;
}

TEST(EventStreamRelay, RelaysTrimmedDataLines) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> payloads;
  };
  const Case cases[] = {
      {"one event", "event: message\ndata: {\"id\":1}\n\n", {"{\"id\":1}"}},
      {"no space after the colon", "data:{\"id\":1}\n\n", {"{\"id\":1}"}},
      {"only white space after data:", "data: \t \n\n", {}},
      {"empty data line", "data:\n\n", {}},
      {"CR LF line ends", "data: a\r\n\r\n", {"a"}},
      {"trailing white space trimmed", "data:  a b \t\n", {"a b"}},
      {"several data lines stay separate", "data: a\ndata: b\n\n", {"a", "b"}},
      {"other fields and comments ignored", ": ping\nid: 3\nretry: 10\nevent: x\ndata: a\n\n", {"a"}},
      {"upper-case field is not data", "DATA: a\nData: b\n", {}},
      {"indented field is not data", " data: a\n", {}},
      {"last line without LF", "data: a\ndata: b", {"a", "b"}},
      {"events in a row", "data: 1\n\ndata: 2\n\n", {"1", "2"}},
  };
  for (const auto& c : cases) {
    // Size 1 splits at every byte, and size() + 1 feeds the stream in one go. With 4, "data:
    // a\ndata: b" arrives as "data", ": a\n", "data", ": b", so the field name and its value come
    // in different pieces.
    for (std::size_t piece : {std::size_t{1}, std::size_t{4}, c.stream.size() + 1}) {
      EXPECT_EQ(relay(c.stream, piece), c.payloads) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(EventStreamRelay, LongLinesAreRelayedWhole) {
  const std::string payload(300'000, 'x');
  // The first line is 300,007 bytes with its prefix and LF, so it spans 37 pieces of 8192 bytes
  // and must still come out as one payload.
  EXPECT_EQ(relay("data: " + payload + "\n\ndata: next\n", 8192),
            (std::vector<std::string>{payload, "next"}));
}

TEST(EventStreamRelay, ResetForgetsAnUnfinishedLine) {
  std::vector<std::string> out;
  EventStreamRelay relay([&](std::span<const std::string_view> payloads) { out.insert(out.end(), payloads.begin(), payloads.end()); });
  relay.feed("data: cut o");
  // Without this reset the two pieces would join into one line, and the payload would be "cut
  // odata: next".
  relay.reset();
  relay.feed("data: next\n");
  EXPECT_EQ(out, std::vector<std::string>{"next"});
}

TEST(EventStreamRelay, EmitsEachLineAsItsEndArrives) {
  std::vector<std::string> out;
  EventStreamRelay relay([&](std::span<const std::string_view> payloads) { out.insert(out.end(), payloads.begin(), payloads.end()); });
  relay.feed("data: fir");
  EXPECT_TRUE(out.empty());
  // The LF completes "first" at once. finish() is not called here, so "sec" has to stay held back.
  relay.feed("st\ndata: sec");
  EXPECT_EQ(out, std::vector<std::string>{"first"});
}

TEST(EventStreamRelay, KeepsTheLastEventIdAndRetryTime) {
  struct Case {
    const char* name;
    std::string stream;
    std::string id;
    long retry;
  };
  // A retry of -1 means that no valid time was seen, whereas an empty id can mean either none or
  // one that was emptied. The row with the NUL passes its length, 14, because a plain literal
  // would end at that byte.
  const Case cases[] = {
      {"id and retry", "id: e-1\nretry: 500\ndata: \n\n", "e-1", 500},
      {"the last of each", "id: a\nretry: 5\n\nid:b\nretry:7\n\n", "b", 7},
      {"only one space is not the value's", "id:  two\n", " two", -1},
      {"a bare id field empties it", "id: a\nid\n", "", -1},
      {"an id with a NUL is ignored", std::string("id: a\nid: b\0c\n", 14), "a", -1},
      {"an id longer than a cursor is ignored", "id: a\nid: " + std::string(kMaxEventIdBytes + 1, 'x') + "\n", "a", -1},
      {"retry must be digits", "retry: 5s\nretry: -1\nretry:\n", "", -1},
      {"a field that only starts alike", "identity: x\nretryable: 1\n", "", -1},
  };
  for (const auto& c : cases) {
    EventStreamRelay relay([](std::span<const std::string_view>) {});
    relay.feed(c.stream);
    relay.finish();
    EXPECT_EQ(relay.lastEventId(), c.id) << c.name;
    EXPECT_EQ(relay.retryMs(), c.retry) << c.name;
    // A stream resumed where it broke off goes on from them.
    relay.resetLine();
    EXPECT_EQ(relay.lastEventId(), c.id) << c.name;
    // Unlike resetLine(), a full reset starts a new stream, so the id must not carry over.
    relay.reset();
    EXPECT_EQ(relay.lastEventId(), "") << c.name;
  }
}

}  // namespace
}  // namespace wistmoor::proxy
