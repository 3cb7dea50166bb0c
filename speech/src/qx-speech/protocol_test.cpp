/*
 * Pins down the bytes the protocol puts on the wire and the way requests are read. The first tests
 * compare error objects and replies with exact JSON text, so a changed key, sentence or number
 * form fails here. The next ones feed parsed requests to the field readers, including wrong types
 * and malformed base64. The last ones run Output over a real pipe and read back what arrives, to
 * check whole lines, holding and closing.
 */
#include "qx-speech/protocol.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include "qx-speech/output.h"
#include "qx-speech/service_error_reply.h"

using namespace speech;
using common::json::write;

namespace {

std::string wire(const ProtocolError& error) { return write(error.to_json()); }

struct ErrorCase {
  ProtocolError error;
  const char* wire;
};

TEST(ProtocolError, RequestAndVocabularyErrorsHaveTheirCodesAndSentences) {
  const ErrorCase cases[] = {
      {ProtocolError::not_json_line(), R"({"code":"bad_request","message":"not a JSON line","status":400})"},
      {ProtocolError::missing("op"), R"({"code":"bad_request","message":"op is missing","status":400})"},
      {ProtocolError::unknown_op("Status"), R"({"code":"bad_request","message":"unknown op Status","status":400})"},
      {ProtocolError::pcm_not_base64(), R"({"code":"bad_request","message":"pcm is not base64","status":400})"},
      {ProtocolError::words_not_a_list(),
       R"({"code":"bad_request","message":"words: a list of strings","status":400})"},
      {ProtocolError::bad_vocabulary("team: not a list"),
       R"({"code":"bad_request","message":"vocabulary: team: not a list","status":400})"},
      {ProtocolError::no_local_vocab(), R"({"code":"bad_request","message":"no --local-vocab","status":400})"},
      {ProtocolError::unknown_space(),
       R"({"code":"bad_request","message":"unknown space: send op space first","status":400})"},
      {ProtocolError::words_not_saved("No space left on device"),
       R"({"code":"disk","message":"the dictation words could not be saved: No space left on device","status":500})"},
      {ProtocolError::disk("Permission denied"), R"({"code":"disk","message":"Permission denied","status":500})"},
      {ProtocolError::words("too_many_words", "Keep at most 200 words."),
       R"({"code":"too_many_words","message":"Keep at most 200 words.","status":400})"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire(c.error), c.wire);
}

// The minutes in the too_long sentence are the seconds divided by 60 and cut down, not rounded:
// 180 and 239 both give 3, and 59 gives 0.
TEST(ServiceError, EveryKindHasItsCodeStatusAndSentence) {
  struct Case {
    ServiceError error;
    const char* code;
    std::uint16_t status;
    const char* message;
  };
  const Case cases[] = {
      {ServiceError::not_installed(), "not_installed", 409, "This computer needs the speech model first."},
      {ServiceError::not_open(), "no_recording", 404, "That recording is no longer open."},
      {ServiceError::busy(), "busy", 429, "One piece at a time."},
      {ServiceError::too_many_streams(), "too_many_streams", 503,
       "Other recordings are being written down: this one is written down when you stop."},
      {ServiceError::too_many_pauses(), "too_many", 429,
       "That is a lot of pauses: the rest is tidied up when you stop."},
      {ServiceError::superseded(), "cancelled", 409, "New speech came in."},
      {ServiceError::too_long(180), "too_long", 413, "Keep a recording under 3 minutes."},
      {ServiceError::too_long(239), "too_long", 413, "Keep a recording under 3 minutes."},
      {ServiceError::too_long(59), "too_long", 413, "Keep a recording under 0 minutes."},
      {ServiceError::empty(), "empty", 422, "The recording is empty."},
      {ServiceError::unavailable("the speech models could not be loaded: no file"), "unavailable", 503,
       "Voice input is not available right now (the speech models could not be loaded: no file). Type your "
       "message instead."},
  };
  for (const auto& c : cases) {
    ProtocolError error = to_protocol_error(c.error);
    // The code is a C string, so the texts are compared here; EXPECT_EQ would compare the two
    // pointers.
    EXPECT_STREQ(error.code, c.code);
    EXPECT_EQ(error.status, c.status) << c.code;
    EXPECT_EQ(error.message, c.message);
  }
}

// Keys are sorted at every depth, the client's own id included: an id sent as b then a comes back
// as a then b. A null id is still written as a key.
TEST(Replies, KeysLeaveInByteOrder) {
  auto id = common::json::read(R"({"b":1,"a":2})").value();
  EXPECT_EQ(write(success_reply(id, Json::object())), R"({"id":{"a":2,"b":1},"ok":true,"result":{}})");
  EXPECT_EQ(write(failure_reply(nullptr, ProtocolError::unknown_op("x"))),
            R"({"error":{"code":"bad_request","message":"unknown op x","status":400},"id":null,"ok":false})");
  EXPECT_EQ(write(ready_event()), R"({"event":"ready","version":"0.3.1"})");
  Json status = {{"state", "verifying"}};
  EXPECT_EQ(write(status_event(status)), R"({"event":"status","status":{"state":"verifying"}})");
  EXPECT_EQ(write(success_reply("x", {{"aborted", true}})), R"({"id":"x","ok":true,"result":{"aborted":true}})");
}

// The line functions take the id as text already written, so each kind of id is tried: null, an
// integer, the same number as 7.0, a string with a quote and a non-ASCII letter, and a nested
// object. Each line must equal the written reply object plus one line feed.
TEST(Replies, LinesFromTheIdTextAreTheRepliesWritten) {
  const Json ids[] = {nullptr, 7, 7.0, "q\"\u00e9", common::json::read(R"({"b":[1],"a":{}})").value()};
  const Json result = {{"text", "\u00e9\n"}, {"seconds", 1.5}};
  const ResultRecord written =
      ResultRecord::written([&](common::TextSink& sink) { common::json::write_to(result, sink); });
  // A record made from written text must give back the same value as the one it was written from.
  EXPECT_EQ(written.value(), result);
  const ProtocolError error = ProtocolError::unknown_op("x");
  for (const Json& id : ids) {
    std::string id_text = write(id);
    EXPECT_EQ(success_reply_line(id_text, result), write(success_reply(id, result)) + "\n") << id_text;
    // The same result goes in twice, as a value and as written text, and both must give identical
    // bytes.
    EXPECT_EQ(success_reply_line(id_text, written), write(success_reply(id, result)) + "\n") << id_text;
    EXPECT_EQ(failure_reply_line(id_text, error), write(failure_reply(id, error)) + "\n") << id_text;
  }
}

// A float is widened to double before it is written, so 0.1f shows the digits of its nearest
// single-precision value, 0.10000000149011612. Whole numbers keep their ".0", and infinity and NaN
// become null because JSON has no form for them.
TEST(Replies, SinglePrecisionNumbersAreWidenedAndWrittenShortest) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {1.5f, "1.5"},
      {2.0f, "2.0"},
      {0.1f, "0.10000000149011612"},
      {0.0f, "0.0"},
      {std::numeric_limits<float>::infinity(), "null"},
      {std::nanf(""), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(common::json::from_float(c.value)), c.text);
}

TEST(Replies, TextIsUtf8WithOnlyQuotesBackslashesAndControlsEscaped) {
  Json text = "sé \"q\" \\ \n\t\x01 ✓";
  EXPECT_EQ(write(text), "\"sé \\\"q\\\" \\\\ \\n\\t\\u0001 ✓\"");
}

// A number, a null, an absent key and a request that is not an object at all give the same
// "missing" error, so callers need no type check of their own first.
TEST(RequiredText, AbsentOrNonStringFieldsAreMissing) {
  auto request = common::json::read(R"({"op":5,"owner":"me","id":null})").value();
  EXPECT_EQ(required_text(request, "owner").value(), "me");
  EXPECT_EQ(required_text(request, "op").error(), ProtocolError::missing("op"));
  EXPECT_EQ(required_text(request, "recording").error(), ProtocolError::missing("recording"));
  EXPECT_EQ(required_text(Json("word"), "op").error(), ProtocolError::missing("op"));
  EXPECT_EQ(required_text(Json::array({1}), "op").error(), ProtocolError::missing("op"));
}

TEST(RequiredText, RepeatedKeyKeepsItsLastValue) {
  auto request = common::json::read(R"({"op":"status","op":"version"})").value();
  EXPECT_EQ(required_text(request, "op").value(), "version");
}

// The number 0, the string "false" and null all leave the flag on, as does an absent member.
TEST(Flags, OnlyLiteralFalseTurnsADefaultTrueFlagOff) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"tidy":false})", false}, {R"({"tidy":true})", true},    {R"({})", true},
      {R"({"tidy":0})", true},      {R"({"tidy":"false"})", true}, {R"({"tidy":null})", true},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(flag_default_true(common::json::read(text).value(), "tidy"), expected) << text;
}

// "AQI=" holds the bytes 01 02, and with the low byte first they make 0x0201. "AQID" adds a third
// byte, 03, which has no partner and is dropped. In "//8AgA==" the bytes 00 80 make 0x8000, which
// is -32768 as a signed sample.
TEST(PcmSamples, DecodesCanonicalBase64AsLittleEndianSamples) {
  struct Case {
    const char* pcm;
    std::vector<std::int16_t> samples;
  };
  const Case cases[] = {
      {"", {}},
      {"AQI=", {0x0201}},           // two bytes, one sample
      {"AQID", {0x0201}},           // three bytes: the odd last byte is dropped
      {"//8AgA==", {-1, -32768}},   // ff ff 00 80
      {"AAABAP9/", {0, 1, 32767}},  // 00 00 01 00 ff 7f
  };
  for (const auto& c : cases) {
    auto samples = pcm_samples(Json{{"pcm", c.pcm}});
    ASSERT_TRUE(samples.has_value()) << c.pcm;
    EXPECT_EQ(*samples, c.samples) << c.pcm;
  }
}

// Each text breaks one rule or more: "AQI" lacks its padding, "AQJ=" has a bit set among those the
// padding leaves unused, "AQ-_" uses the URL alphabet, and "AQ==AQ==" has padding in the middle.
// Spaces and line feeds are refused too.
TEST(PcmSamples, RefusesAnythingButCanonicalBase64) {
  for (const char* pcm : {"AQI", "AQJ=", "AQ==x", "AQ=", "A Q I =", "AQI=\n", "AQ-_", "====", "A===", "AQ==AQ=="})
    EXPECT_EQ(pcm_samples(Json{{"pcm", pcm}}).error(), ProtocolError::pcm_not_base64()) << pcm;
  // A member that is not a string counts as missing, not as bad base64.
  EXPECT_EQ(pcm_samples(Json{{"pcm", 5}}).error(), ProtocolError::missing("pcm"));
  EXPECT_EQ(pcm_samples(Json::object()).error(), ProtocolError::missing("pcm"));
}

// Lines written from many threads at once come out whole, one after the other.
TEST(Output, LinesFromManyThreadsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Output output(fds[1]);
  // A line this long is more than a pipe holds by default on Linux, so writing it can take several
  // steps, and that is where lines could mix.
  const std::string big(100000, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Over each run of four lines a thread holds before the first and releases before the
        // third, so long and short lines are sent both inside and outside its own hold, while the
        // other threads do the same at other moments.
        if (i % 4 == 0) output.hold();
        if (i % 4 == 2) output.release();
        if (i % 2) {
          output.send_line(Json{{"t", t}, {"text", big}});
        } else {
          output.send_line(Json{{"i", i}, {"t", t}});
        }
      }
    });
  std::string received;
  // The reader must run before the writers are joined: with nobody emptying the pipe they would
  // block once it is full, and the joins would never return.
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });
  for (auto& w : writers) w.join();
  output.release();
  // Closing the write end gives the reader its end of file. Joining it before this would wait
  // forever.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  std::size_t lines = 0;
  std::size_t start = 0;
  // Two mixed lines would not parse as JSON. The scan must also stop exactly at the end of the
  // received text, which shows that the last line is complete, and 4 threads with 20 lines each
  // make 80.
  for (std::size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1, ++lines)
    ASSERT_TRUE(common::json::read(std::string_view(received).substr(start, end - start)).has_value());
  EXPECT_EQ(start, received.size());
  EXPECT_EQ(lines, 80u);
}

}  // namespace

namespace {

// Held lines leave together on release, or once 64 KiB have gathered; lines
// sent while nothing holds the output leave at once.
TEST(Output, HeldLinesWaitForReleaseOrASizeableBatch) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With a non-blocking read end, an empty pipe makes read fail at once, and the helper below
  // turns that into an empty string instead of hanging the test.
  ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 1 << 18), 1 << 18);  // room for the whole batch
  Output output(fds[1]);
  // The buffer of 131072 bytes is larger than the biggest batch expected here, so one read takes
  // everything that has left so far.
  auto readable = [&] {
    char buffer[1 << 17];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    return std::string(buffer, n > 0 ? n : 0);
  };
  output.hold();
  output.send_line(Json{{"n", 1}});
  output.send_line(Json{{"n", 2}});
  EXPECT_EQ(readable(), "");
  output.release();
  EXPECT_EQ(readable(), "{\"n\":1}\n{\"n\":2}\n");
  output.send_line(Json{{"n", 3}});
  EXPECT_EQ(readable(), "{\"n\":3}\n");
  output.hold();
  // Each line is 40009 bytes, the text plus 9 for the key, quotes, braces and line feed. One stays
  // under 65536 and waits; the second brings the total to 80018, so both leave although the hold
  // is still on.
  const std::string big(40000, 'x');
  output.send_line(Json{{"s", big}});
  EXPECT_EQ(readable(), "");
  output.send_line(Json{{"s", big}});
  EXPECT_EQ(readable().size(), 2 * (big.size() + 9));
  output.release();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Output, CloseWritesWhatWaitsAndDropsLaterLines) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Output output(fds[1]);
  output.hold();
  output.send_line(Json{{"n", 1}});
  // Closing writes the held line without a release. Lines sent afterwards are dropped, whether or
  // not a hold is asked for again.
  output.close();
  output.send_line(Json{{"n", 2}});
  output.hold();
  output.send_line(Json{{"n", 3}});
  output.release();
  ::close(fds[1]);
  char buffer[256];
  // The write end is already closed, so this read returns 0 instead of blocking if nothing was
  // written.
  ssize_t n = read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "{\"n\":1}\n");
}

}  // namespace
