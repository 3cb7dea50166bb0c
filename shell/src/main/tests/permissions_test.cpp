// Which page, in which window, may call which command, before and after the
// local service's capabilities are added.
#include <gtest/gtest.h>

#include "config/shell_context.h"
#include "main/capabilities.h"

namespace shell {
namespace {

// Asks a grant table which commands a page may call in a window, and compares the answers with an
// expected class of commands. Each table test builds its own context, since
// add_service_capabilities changes the table in place, and passes its cases to expect_answers.
// Access depends on both the page's origin and the window's label, so the cases vary the two
// separately. The origin check that decides whether the service gets grants is also tested alone.
const std::vector<std::string> kAppCommands = {"remote_status", "remote_set_enabled", "remote_revoke", "remote_log",
                                               "remote_wait",   "update_status",      "update_check",  "update_install",
                                               "window_shows",  "window_focus_team",  "window_open"};
// A subset of kAppCommands: the commands that pages in windows such as w3 may call once the
// service is ready.
const std::set<std::string> kWindowCommands = {"window_shows", "window_focus_team", "window_open"};

enum class Allowed { Nothing, Framework, AllApp, FrameworkAndAllApp, WindowCommands };

struct Page {
  const char* name;
  webview::PageContext context;
};
const Page kOwn{"start page", {.own_page = true}};
const Page kService{"service", {.url = "http://127.0.0.1:43127/?window=w3&team=t1"}};
const Page kOtherPort{"other port", {.url = "http://127.0.0.1:43128/"}};
const Page kOtherOrigin{"other origin", {.url = "https://example.org/"}};

// Reads the framework commands from the table under test, so the expectations follow its grants
// without a second list here.
std::vector<std::string> framework_commands(const webview::GrantTable& t) {
  std::vector<std::string> out;
  for (const auto& [command, grants] : t.granted())
    if (command.starts_with("plugin:")) out.push_back(command);
  return out;
}

void expect_answers(const webview::GrantTable& table, const Page& page, const std::string& window, Allowed allowed) {
  for (const std::string& c : framework_commands(table)) {
    bool want = allowed == Allowed::Framework || allowed == Allowed::FrameworkAndAllApp;
    EXPECT_EQ(table.may_call(c, window, window, page.context), want) << page.name << " in " << window << ": " << c;
  }
  for (const std::string& c : kAppCommands) {
    bool want = allowed == Allowed::AllApp || allowed == Allowed::FrameworkAndAllApp ||
                (allowed == Allowed::WindowCommands && kWindowCommands.contains(c));
    EXPECT_EQ(table.may_call(c, window, window, page.context), want) << page.name << " in " << window << ": " << c;
  }
  // Refused in every case, whatever the page is allowed: a misspelt application command, and two
  // plug-in commands that a grant for their neighbours must not let through.
  for (const char* c : {"remote_statuz", "plugin:dialog|message", "plugin:notification|notify"})
    EXPECT_FALSE(table.may_call(c, window, window, page.context)) << c;
}

TEST(Permissions, BeforeTheServiceOnlyTheStartPageInMainGetsFrameworkCommands) {
  webview::ShellContext c = build_shell_context(builtin_assets());
  struct Case {
    const Page& page;
    const char* window;
    Allowed allowed;
  } cases[] = {{kOwn, "main", Allowed::Framework},     {kOwn, "w3", Allowed::Nothing},
               {kService, "main", Allowed::Nothing},   {kService, "w3", Allowed::Nothing},
               {kOtherPort, "main", Allowed::Nothing}, {kOtherOrigin, "main", Allowed::Nothing}};
  for (const auto& k : cases) expect_answers(c.grants, k.page, k.window, k.allowed);
}

TEST(Permissions, AfterTheServiceIsReadyItsOriginGetsTheAppCommands) {
  webview::ShellContext c = build_shell_context(builtin_assets());
  testing::internal::CaptureStderr();
  // The path and query differ from those of kService, which must still be granted: only the origin
  // counts. Nothing on standard error means that no capability was refused.
  add_service_capabilities(c.grants, "http://127.0.0.1:43127/some/path?q=1");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  struct Case {
    const Page& page;
    const char* window;
    Allowed allowed;
  } cases[] = {
      {kOwn, "main", Allowed::FrameworkAndAllApp}, {kOwn, "w3", Allowed::WindowCommands},
      {kOwn, "settings", Allowed::Nothing},        {kService, "main", Allowed::AllApp},
      {kService, "w3", Allowed::WindowCommands},   {kService, "w9999", Allowed::WindowCommands},
      {kService, "settings", Allowed::Nothing},    {kOtherPort, "main", Allowed::Nothing},
      {kOtherPort, "w3", Allowed::Nothing},        {kOtherOrigin, "main", Allowed::Nothing},
  };
  for (const auto& k : cases) expect_answers(c.grants, k.page, k.window, k.allowed);
}

TEST(Permissions, OnlyAnExplicitPortOnTheIpv4LoopbackIsTheServicesOrigin) {
  struct Case {
    const char* url;
    const char* origin;  // nullptr: refused
  } cases[] = {
      {"http://127.0.0.1:43127", "http://127.0.0.1:43127"},
      {"http://127.0.0.1:43127/x?y#z", "http://127.0.0.1:43127"},
      {"http://localhost:43127", nullptr},
      {"https://127.0.0.1:43127", nullptr},
      {"http://[::1]:43127", nullptr},
      {"http://127.0.0.10:43127", nullptr},
      {"http://127.0.0.1:80/", nullptr},
      {"http://127.0.0.1/", nullptr},
  };
  for (const auto& k : cases) {
    auto origin = service_origin(k.url);
    // On a refusal value_or puts a readable word into the failure message instead of reading a
    // value that is not there.
    if (k.origin)
      EXPECT_EQ(origin.value_or("refused"), k.origin) << k.url;
    else
      EXPECT_FALSE(origin) << k.url;
  }
  EXPECT_EQ(service_origin("http://127.0.0.1:80/").error(), "not the service's loopback origin: http://127.0.0.1");
}

TEST(Permissions, ARefusedOriginPrintsThreeLinesAndGrantsNothing) {
  webview::ShellContext c = build_shell_context(builtin_assets());
  testing::internal::CaptureStderr();
  add_service_capabilities(c.grants, "http://localhost:43127/");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Settings → Devices: not the service's loopback origin: http://localhost:43127\n"
            "Settings → Updates: not the service's loopback origin: http://localhost:43127\n"
            "windows: not the service's loopback origin: http://localhost:43127\n");
  // The refusal leaves the table as it was built: the start page keeps its framework commands and
  // gains no application command, and the refused origin itself gets nothing.
  expect_answers(c.grants, kOwn, "main", Allowed::Framework);
  expect_answers(c.grants, {"localhost", {.url = "http://localhost:43127/"}}, "main", Allowed::Nothing);
}

}  // namespace
}  // namespace shell
