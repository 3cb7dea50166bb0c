/*
 * Feeds made-up environments, arguments, requests and lines to the start-up and request code and
 * compares exact results. Several tests are tables of cases run through one loop, so a new case is
 * one more row. Where output matters, the code gets the write end of a non-blocking pipe and the
 * test drains the read end, which shows both the exact bytes and the moment they appear. Apart
 * from one short reader thread, the calls run on the test's own thread, so their order in the text
 * is the order of events.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <thread>

#include "qx-speech/dispatch.h"
#include "qx-speech/main_loop.h"
#include "qx-speech/options.h"
#include "qx-speech/reply_order.h"
#include "qx-speech/running.h"

using namespace speech;

namespace {

// The returned look-up owns its map, so it stays valid after the call. A variable set to empty
// text comes back as an empty string and an absent one as nullopt; the data root cases depend on
// that difference.
GetEnv env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DataRoot, ComesFromTheEnvironmentInItsOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* root;
  };
  // An empty TESSAVAR_SPEECH_DIR counts as unset and HOME is used, but an empty HOME still counts
  // as set: the root becomes the relative .tessavar/speech and USERPROFILE is not consulted. With
  // none of them set, the root lies under the current directory.
  const Case cases[] = {
      {{{"TESSAVAR_SPEECH_DIR", "/data"}, {"HOME", "/home/a"}}, "/data"},
      {{{"TESSAVAR_SPEECH_DIR", ""}, {"HOME", "/home/a"}}, "/home/a/.tessavar/speech"},
      {{{"HOME", ""}, {"USERPROFILE", "/profile"}}, ".tessavar/speech"},
      {{{"USERPROFILE", "/profile"}}, "/profile/.tessavar/speech"},
      {{}, "./.tessavar/speech"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_root_from_environment(env_of(c.env)).string(), c.root);
}

// HOME is fixed, so the default root is the same on every machine.
std::variant<Options, ExitNow> parse(std::vector<std::string_view> args) {
  return parse_command_line(args, env_of({{"HOME", "/home/a"}}));
}

TEST(CommandLine, ReadsTheOptionsLeftToRightLaterValuesWinning) {
  // Read from the left this is --root /one, --claude --root, --root /two, and so on: the second
  // --root is consumed as a value, and the third replaces /one.
  auto parsed = parse(
      {"--root", "/one", "--claude", "--root", "--root", "/two", "--base-url", "http://h/", "--local-vocab", "v.json"});
  const auto& options = std::get<Options>(parsed);
  EXPECT_EQ(options.root, "/two");
  EXPECT_EQ(options.claude_program, "--root");  // a value is taken whatever it looks like
  EXPECT_EQ(options.base_url, "http://h/");
  EXPECT_EQ(options.local_vocab, std::filesystem::path("v.json"));
}

TEST(CommandLine, DefaultsWithoutArguments) {
  auto parsed = parse({});
  const auto& options = std::get<Options>(parsed);
  EXPECT_EQ(options.root, "/home/a/.tessavar/speech");
  EXPECT_EQ(options.claude_program, "claude");
  EXPECT_EQ(options.base_url, kDefaultBaseUrl);
  // The ending is checked apart from the constant, so changing the constant to an address without
  // this path or its final slash fails here.
  EXPECT_TRUE(options.base_url.ends_with("/downloads/speech/"));
  EXPECT_FALSE(options.local_vocab.has_value());
}

TEST(CommandLine, EndsAtOnceForVersionUnknownArgumentsAndMissingValues) {
  struct Case {
    std::vector<std::string_view> args;
    int status;
    const char* out;
    const char* err;
  };
  // The first argument that ends the run decides: --version before --bogus gives status 0, the
  // other way round gives 2, and a trailing --root without a value goes unnoticed after --version.
  // Option names are case-sensitive. A missing value prints just the option and its placeholder,
  // without the program name in front.
  const Case cases[] = {
      {{"--version"}, 0, "qx-speech 0.3.1\n", ""},
      {{"--version", "--bogus"}, 0, "qx-speech 0.3.1\n", ""},
      {{"--root", "/r", "--version", "--root"}, 0, "qx-speech 0.3.1\n", ""},
      {{"--bogus", "--version"}, 2, "", "qx-speech: unknown argument --bogus\n"},
      {{"--Root", "x"}, 2, "", "qx-speech: unknown argument --Root\n"},
      {{"-"}, 2, "", "qx-speech: unknown argument -\n"},
      {{"--root"}, 2, "", "--root DIR\n"},
      {{"--root", "/r", "--claude"}, 2, "", "--claude PATH\n"},
      {{"--base-url"}, 2, "", "--base-url URL\n"},
      {{"--local-vocab"}, 2, "", "--local-vocab FILE\n"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.args);
    // Stops the test here on a wrong result, since std::get below would throw if the parse had
    // produced Options.
    ASSERT_TRUE(std::holds_alternative<ExitNow>(parsed)) << c.err;
    const auto& exit_now = std::get<ExitNow>(parsed);
    EXPECT_EQ(exit_now.status, c.status);
    EXPECT_EQ(exit_now.out, c.out);
    EXPECT_EQ(exit_now.err, c.err);
  }
}

TEST(ClaudeWorkDirectory, LiesBesideTheLocalVocabularyElseInTheDataRoot) {
  struct Case {
    std::optional<std::filesystem::path> local_vocab;
    const char* dir;
  };
  // The directory is the vocabulary file's parent plus speech-claude, so a bare vocab.json gives a
  // relative path. Paths without a file name, "/" and the empty one, are treated as if no
  // vocabulary was given.
  const Case cases[] = {
      {std::nullopt, "/root/.claude-work"}, {"/home/a/words/vocab.json", "/home/a/words/speech-claude"},
      {"vocab.json", "speech-claude"},      {"rel/vocab.json", "rel/speech-claude"},
      {"/vocab.json", "/speech-claude"},    {"/", "/root/.claude-work"},
      {"", "/root/.claude-work"},
  };
  for (const auto& c : cases) {
    Options options;
    options.root = "/root";
    options.local_vocab = c.local_vocab;
    EXPECT_EQ(claude_work_directory(options).string(), c.dir);
  }
}

TEST(RunningRequests, AbortReachesTheLatestRequestUnderAnId) {
  RunningRequests running;
  auto first = CancelToken::make();
  auto second = CancelToken::make();
  running.insert("7", first);
  running.insert("7", second);
  EXPECT_EQ(running.find("7"), second);
  // Keys are compared as text, not as JSON values: 7, 7.0 and the string "7" are three different
  // ids, although the first two are equal as numbers.
  EXPECT_EQ(running.find("7.0"), nullptr);
  EXPECT_EQ(running.find("\"7\""), nullptr);
  EXPECT_EQ(running.find(""), nullptr);
  // Whichever of the two ends first removes the entry.
  running.remove("7");
  EXPECT_EQ(running.find("7"), nullptr);
  // Removing a key that is already gone must do nothing, because the second of two requests
  // sharing an id finds its entry removed by the first.
  running.remove("7");
}

TEST(Dispatch, RefusesAMissingOrUnknownOp) {
  Server server;
  auto token = CancelToken::make();
  struct Case {
    const char* request;
    ProtocolError error;
  };
  // An absent op, an op that is not a string and a request that is not an object are all reported
  // as missing. Any string that names no operation is unknown, even an empty one or one that
  // differs only in case. To dispatch, abort is unknown too.
  const Case cases[] = {
      {R"({})", ProtocolError::missing("op")},
      {R"({"op":5})", ProtocolError::missing("op")},
      {R"([1,2])", ProtocolError::missing("op")},
      {R"("status")", ProtocolError::missing("op")},
      {R"({"op":"Status"})", ProtocolError::unknown_op("Status")},
      {R"({"op":""})", ProtocolError::unknown_op("")},
      {R"({"op":"abort"})", ProtocolError::unknown_op("abort")},
  };
  for (const auto& c : cases) {
    auto outcome = dispatch(server, common::json::read(c.request).value(), token);
    ASSERT_FALSE(outcome.has_value()) << c.request;
    EXPECT_EQ(outcome.error(), c.error) << c.request;
  }
}

// What has been written to a pipe so far.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  // Ends when the pipe is empty, because read then returns -1 on a non-blocking descriptor. With a
  // blocking pipe it would hang here while the write end is open.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  return text;
}

TEST(RunRequest, AnOperationThatThrowsGetsOneUnavailableReplyAndLeavesNoEntry) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
  auto server = std::make_shared<Server>(pipe_fds[1]);
  OpTable table;
  table.add("boom", [](Server&, const Json&, const CancelTokenPtr&) -> OpResult {
    throw std::runtime_error("the disk caught fire");
  });
  // An int has no what() text, so this takes the path for exceptions not derived from
  // std::exception, whose reply says "unknown failure".
  table.add("odd", [](Server&, const Json&, const CancelTokenPtr&) -> OpResult { throw 42; });
  table.add("fine", [](Server&, const Json&, const CancelTokenPtr&) -> OpResult { return Json::object(); });

  // The line numbers are given by hand and not drawn from the server's ReplyOrder, so no earlier
  // line holds a reply back and all three can be drained right after the calls.
  run_request(1, common::json::read(R"({"id":1,"op":"boom"})").value(), server, table);
  run_request(2, common::json::read(R"({"id":2,"op":"odd"})").value(), server, table);
  run_request(3, common::json::read(R"({"id":3,"op":"fine"})").value(), server, table);
  EXPECT_EQ(drain(pipe_fds[0]),
            R"({"error":{"code":"unavailable","message":"Voice input is not available right now (the disk caught )"
            R"(fire). Type your message instead.","status":503},"id":1,"ok":false})"
            "\n"
            R"({"error":{"code":"unavailable","message":"Voice input is not available right now (unknown failure). )"
            R"(Type your message instead.","status":503},"id":2,"ok":false})"
            "\n"
            R"({"id":3,"ok":true,"result":{}})"
            "\n");
  // The entry must go on the throwing paths as well, or abort would still find the token of a
  // request that has ended.
  for (const char* key : {"1", "2", "3"}) EXPECT_EQ(server->running.find(key), nullptr);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(ReplyOrder, AReplyWaitsUntilEveryEarlierLineIsRead) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
  Output out(pipe_fds[1]);
  ReplyOrder order(out);
  std::uint64_t first = order.number_line(), second = order.number_line(), third = order.number_line();
  // Only the second line is read so far, so the unread first line holds back both later replies.
  order.line_read(second);
  order.send(third, "third\n");
  order.send(second, "second\n");
  EXPECT_EQ(drain(pipe_fds[0]), "");
  // A reply does not wait for its own line to be marked read, and sending it does not release the
  // others: they wait for the reading of line one, not for its reply.
  order.send(first, "first\n");  // no earlier line: at once
  EXPECT_EQ(drain(pipe_fds[0]), "first\n");
  order.line_read(first);
  // Both held replies come out together in line order, although the third was sent before the
  // second.
  EXPECT_EQ(drain(pipe_fds[0]), "second\nthird\n");
  order.line_read(third);
  std::uint64_t fourth = order.number_line();
  // The reading may happen before or after wait_all_read begins to wait; it must return in both
  // cases, and a lost wake-up would show as a hang.
  std::thread reader([&] { order.line_read(fourth); });
  order.wait_all_read();
  reader.join();
  order.send(fourth, "fourth\n");
  EXPECT_EQ(drain(pipe_fds[0]), "fourth\n");
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(MainLoop, BlankLinesAreOnlyWhiteSpace) {
  // Blank covers the empty line, ASCII white space including vertical tab and form feed, and the
  // Unicode spaces U+3000 and U+00A0, which take several bytes each in UTF-8, so a test of single
  // bytes would not do.
  for (std::string_view line : {"", " ", "\t \t", "\v\f", "\u3000 \u00a0"}) EXPECT_TRUE(is_blank(line)) << line;
  for (std::string_view line : {"x", " {} ", "\u3000x"}) EXPECT_FALSE(is_blank(line)) << line;
}

}  // namespace
