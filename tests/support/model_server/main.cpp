// tidewell-model-server: the scriptable chat-completions server as a program, for end-to-end
// tests and the demo. Prints "listening on 127.0.0.1:PORT" as its first line and serves until
// SIGINT or SIGTERM.

#include <fmt/format.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "tests/support/model_server/model_server.h"

namespace {

using tidewell::Error;
using tidewell::Result;
using tidewell::testing::ModelServer;
using tidewell::testing::ModelServerOptions;
using tidewell::testing::Script;

// Goes to stdout for --help and to stderr after a bad argument. parseArgs does not read this text,
// so a flag added or changed there has to be changed here too.
constexpr const char* kUsage =
    "usage: tidewell-model-server [--script FILE] [--record FILE] [--port N]\n"
    "                             [--tools-unsupported] [--tools-unsupported-status N]\n"
    "                             [--api-key KEY] [--verbose]\n"
    "\n"
    "  --script FILE   replies to serve, in order (see tests/support/model_server/README.md)\n"
    "  --record FILE   write every request received as one JSON line\n"
    "  --port N        port on 127.0.0.1 (default 0: any free port)\n"
    "  --tools-unsupported         reject chat requests that declare tools, as llama-server\n"
    "                              does without tool support\n"
    "  --tools-unsupported-status N  status of that rejection (default 500)\n"
    "  --api-key KEY   answer 401 unless \"Authorization: Bearer KEY\" is sent\n"
    "  --verbose       one line per request on standard error\n"
    "  --version       print the version and exit\n";

struct Args {
  std::string script;
  ModelServerOptions options;
  bool help = false;
  bool version = false;
};

// Accepts text only if all of it is a decimal number within lo to hi, both included. from_chars
// stops at the first character it can't use, so "80x" yields 80 with end short of the text's end
// and is refused. Empty or overflowing text sets ec.
Result<int> parseInt(std::string_view flag, std::string_view text, int lo, int hi) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < lo || value > hi) {
    return Error::Msg(
        fmt::format("{} needs a number from {} to {}, got \"{}\"", flag, lo, hi, text));
  }
  return value;
}

// Reads left to right and returns at the first error. --help and --version only set a flag, so a
// bad argument after them still fails the parse. When an option is repeated, the last value wins.
Result<Args> parseArgs(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      args.help = true;
    } else if (flag == "--version") {
      args.version = true;
    } else if (flag == "--tools-unsupported") {
      args.options.toolsUnsupported = true;
    } else if (flag == "--verbose") {
      args.options.verbose = true;
    } else if (flag == "--script" || flag == "--record" || flag == "--port" ||
               flag == "--api-key" || flag == "--tools-unsupported-status") {
      // With "--port" as the last argument, i + 1 equals argc, so this returns before argv is read
      // past its final string.
      if (i + 1 >= argc) return Error::Msg(fmt::format("{} needs a value", flag));
      std::string_view value = argv[++i];
      if (flag == "--script") {
        args.script = value;
      } else if (flag == "--record") {
        args.options.recordPath = std::string(value);
      } else if (flag == "--api-key") {
        args.options.apiKey = value;
      } else if (flag == "--port") {
        // 0 is let through because ModelServer::Start takes it as a request for any free port.
        TIDEWELL_ASSIGN_OR_RETURN(args.options.port, parseInt(flag, value, 0, 65535));
      } else {
        // Sets only the status: onChat rejects nothing unless --tools-unsupported is given as
        // well.
        TIDEWELL_ASSIGN_OR_RETURN(args.options.toolsUnsupportedStatus,
                                  parseInt(flag, value, 100, 599));
      }
    } else {
      return Error::Msg(fmt::format("unknown argument \"{}\"", flag));
    }
  }
  return args;
}

}  // namespace

// Exits with 2 for bad arguments, 1 when the script can't be loaded or the server can't start, and
// 0 otherwise.
int main(int argc, char** argv) {
  Result<Args> args = parseArgs(argc, argv);
  if (!args.ok()) {
    std::fprintf(stderr, "tidewell-model-server: %s\n%s", args.error().Message().c_str(), kUsage);
    return 2;
  }
  if (args->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args->version) {
    std::printf("tidewell-model-server %s\n", TIDEWELL_VERSION);
    return 0;
  }
  Script script;
  if (!args->script.empty()) {
    Result<Script> loaded = tidewell::testing::LoadScript(args->script);
    if (!loaded.ok()) {
      std::fprintf(stderr, "tidewell-model-server: %s\n", loaded.error().Message().c_str());
      return 1;
    }
    script = std::move(loaded).value();
  }
  // Taken by sigwait below; blocked before the server starts its threads so none of them gets it.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // A blocked signal stays pending, so a SIGTERM that arrives during start-up is still picked up
  // by sigwait.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  auto server = ModelServer::Start(std::move(script), args->options);
  if (!server.ok()) {
    std::fprintf(stderr, "tidewell-model-server: %s\n", server.error().Message().c_str());
    return 1;
  }
  // The port is asked of the server because with --port 0 it is known only once Start has bound
  // it.
  std::printf("listening on 127.0.0.1:%d\n", (*server)->port());
  // Output to a pipe is buffered and main blocks next, so without the flush a parent process would
  // wait for this line in vain.
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stopSignals, &signal);
  (*server)->Stop();
  return 0;
}
