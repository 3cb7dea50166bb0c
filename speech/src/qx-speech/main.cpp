// qx-speech: the speech service, driven by JSON lines on standard input and output.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "download/load_mark.h"
#include "qx-speech/main_loop.h"
#include "qx-speech/options.h"
#include "qx-speech/quit_signals.h"
#include "qx-speech/startup.h"
#include "vocab/local_file.h"

namespace {

using namespace speech;

std::shared_ptr<Server> build_server(const Options& options, std::filesystem::path claude_dir,
                                     std::shared_ptr<Service> service) {
  auto server = std::make_shared<Server>();
  server->claude_program = options.claude_program;
  server->claude_dir = std::move(claude_dir);
  server->local_vocab = options.local_vocab;
  server->service = std::move(service);
  return server;
}

// The exit status for the way the loop ended, with its line on standard error.
int exit_status(const LoopOutcome& outcome) {
  switch (outcome.end) {
    case LoopEnd::EndOfInput:
    case LoopEnd::Quit:
    case LoopEnd::QuitSignal:  // the process then ends by the signal
      return 0;
    case LoopEnd::ReadError:
      std::fprintf(stderr, "qx-speech: cannot read standard input: %s\n", outcome.error.c_str());
      return 1;
    case LoopEnd::NotUtf8:
      std::fprintf(stderr, "qx-speech: standard input is not UTF-8 text\n");
      return 1;
    case LoopEnd::SpawnFailed:
      std::fprintf(stderr, "failed to spawn thread\n");
      return 1;
  }
  return 1;
}

// Buffers of a megabyte and more (a child's long output line, a long request
// line, its decoded audio) come straight from the system and go back to it
// once freed. By default the allocator raises this threshold after every
// large free, so that later large buffers come from its heaps, which keep
// their freed memory.
constexpr int kOwnMappingFrom = 1024 * 1024;

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread leaves these signals to the main loop.
  QuitSignals quit_signals = QuitSignals::block();
  // Only the recognition library's own ends count as its verdict on a set it loads.
  LoadMark::note_library_ends();
  mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  // A write to a pipe whose reader has gone fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto parsed = parse_command_line(args, process_env);
  if (auto* exit_now = std::get_if<ExitNow>(&parsed)) {
    std::fputs(exit_now->out.c_str(), stdout);
    std::fputs(exit_now->err.c_str(), stderr);
    return exit_now->status;
  }
  const Options& options = std::get<Options>(parsed);

  std::filesystem::path claude_dir = claude_work_directory(options);
  std::error_code ignored;
  std::filesystem::create_directories(claude_dir, ignored);
  if (options.local_vocab) remove_stale_temporary_files(*options.local_vocab);

  std::shared_ptr<Server> server = build_server(options, claude_dir, build_service(options));
  register_status_listener(server);
  server->send_line(ready_event());

  // The loop reads a copy of standard input, so that descriptor 0 stays taken
  // for as long as request threads may still start children.
  LoopOutcome outcome =
      serve(server, common::UniqueFd(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)), quit_signals.descriptor());
  // Loads still running are left, not ended by their library: their marks go.
  LoadMark::end_all_at_exit();
  server->out.close();
  stop_claude_processes(*server);
  int status = exit_status(outcome);
  std::fflush(stdout);
  std::fflush(stderr);
  if (outcome.end == LoopEnd::QuitSignal) quit_signals.end_by_signal();
  // Request threads may still run and hold the Server: end without running
  // static destructors under them.
  std::_Exit(status);
}
