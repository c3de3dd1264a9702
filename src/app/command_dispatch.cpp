/*
 * Routes each page command that the access table lets through to its handler and settles the
 * page's reply. Simple queries answer at once. The file and folder pickers answer later, from a
 * chooser callback, and file reading moves to a background task. Link opening is limited to web
 * and mail schemes before the desktop handler is called. An unknown command returns false, so the
 * caller answers it.
 */
#include "app/command_dispatch.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "app/page_commands.hpp"
#include "base/task.hpp"
#include "shell/file_chooser.hpp"
#include "shell/opener.hpp"

namespace velmor {
namespace {

// Gives none when the current directory cannot be read; the error is dropped, and the build query
// goes on without a directory.
std::optional<std::filesystem::path> working_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::nullopt : std::optional(cwd);
}

// Pages may open web and mail links with the desktop's handler, never a file
// or another scheme (which could start programs).
Result<nlohmann::ordered_json> open_url(const nlohmann::ordered_json& args) {
  if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) {
    return fail("invalid args `path` for command `plugin:shell|open`: expected a string");
  }
  const std::string url = args["path"].get<std::string>();
  const auto colon = url.find(':');
  std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    return fail("Opening this URL is not allowed: a page may open only http, https and mailto URLs");
  }
  shell::open_in_default_handler(url);
  return nlohmann::ordered_json(nullptr);
}

void pick_files(const nlohmann::ordered_json& args, shell::CommandReply reply) {
  if (!args.is_object() || !args.contains("multiple") || !args["multiple"].is_boolean()) {
    reply(fail("invalid args `multiple` for command `pick_files`: expected a boolean"));
    return;
  }
  shell::choose_files(args["multiple"].get<bool>(), [reply](std::optional<std::vector<std::filesystem::path>> chosen) {
    // A cancelled chooser answers with an empty array rather than an error.
    if (!chosen) {
      reply(nlohmann::ordered_json::array());
      return;
    }
    // Reading happens off the main thread; the files can be large.
    const std::string failed = commands::read_task_failed(*chosen);
    auto started = spawn_task(
        [reply, failed, paths = std::move(*chosen)] {
          try {
            reply(commands::read_picked_files(paths, commands::kMaxPickedFileBytes));
          } catch (...) {
            reply(fail(failed));  // out of memory, say: the page still gets its answer
          }
        },
        "pick-files");
    // No task was started, so without this the page would never get an answer.
    if (!started) reply(fail(failed));
  });
}

void pick_folder(shell::CommandReply reply) {
  shell::choose_folder([reply](std::optional<std::filesystem::path> chosen) {
    // A cancelled folder choice answers null.
    reply(chosen ? commands::picked_folder(*chosen) : nlohmann::ordered_json(nullptr));
  });
}

}  // namespace

bool dispatch_page_command(shell::Application& app, const shell::CommandCall& call, shell::CommandReply reply) {
  const std::string& name = call.command;
  if (name == "get_app_version") {
    reply(nlohmann::ordered_json(commands::get_app_version_reply(app.context().package.version)));
  } else if (name == "get_app_build") {
    auto resource_dir = app.resource_dir();
    auto build = commands::get_app_build(resource_dir ? std::optional(*resource_dir) : std::nullopt,
                                         working_directory());
    // The build lookup's error goes to the page unchanged.
    reply(build ? Result<nlohmann::ordered_json>(nlohmann::ordered_json(*build)) : std::unexpected(build.error()));
  } else if (name == "voice_hotkey_status") {
    reply(commands::voice_hotkey_status_reply());
  } else if (name == "pick_files") {
    pick_files(call.args, std::move(reply));
  } else if (name == "pick_folder") {
    pick_folder(std::move(reply));
  } else if (name == "plugin:shell|open") {
    reply(open_url(call.args));
  } else if (name.starts_with("plugin:") || name.starts_with("plugin|")) {
    // Allowed by the access table, but this program has no such facility.
    reply(fail(fmt::format("Command {} is not available in this program", name)));
  } else {
    // An unknown command: the caller decides how to answer it.
    return false;
  }
  return true;
}

}  // namespace velmor
