/*
 * Turns the argument list of the server into a ServerOptions, or into a help request or one error
 * text. parseCommandLine walks the arguments once, starting from the defaults in server_options.h;
 * two small lambdas fetch an option's value and check numbers, and the first bad argument ends the
 * walk. The options are handed over only after the whole line was accepted, so a caller never sees
 * a half-filled set. Nothing is opened or looked up here: files, folders and the database location
 * are kept as text.
 */
#include "server_options.h"

#include <charconv>
#include <string_view>

namespace lumorel::server {

// The defaults named in this text are written by hand and have to follow server_options.h and
// StatsAllowance: 16777216 bytes is 16 << 20, and 480 minutes is 8 * 3600 * 1000 ms. The text is a
// raw string literal, so a closing parenthesis directly followed by a double quote would end it
// early.
const char* usageText() {
  return R"(Usage: lumorel-server [options] <releases folder>

A reference update service for Lumorel devices. It answers the update check (/updates), the
manifest size query (/updates/manifest_size), the channel endpoint (/channel_self), the statistics
endpoint (/stats) and serves bundle files (/files/<channel>/<path>, with byte ranges) from a
releases folder. The folder layout and the release.json format are described in README.md.

Options:
  --host HOST             address to listen on (default 127.0.0.1)
  --port PORT             port to listen on; 0 picks a free one (default 8080)
  --db DATABASE           where statistics and channel choices are kept: sqlite:PATH or a bare
                          PATH (default lumorel-server.sqlite in the working directory), or
                          postgresql:CONNINFO, a libpq connection string or URI without a
                          password (libpq reads it from PGPASSFILE / ~/.pgpass or a service file)
  --stats-device-events N statistics events one device may store per period (default 20000)
  --stats-device-bytes N  bytes of events one device may store per period (default 16777216)
  --stats-period SECONDS  length of that period (default 3600)
  --base-url URL          base of the URLs put in answers (default http://HOST:PORT)
  --default-channel NAME  channel of devices that ask for none
  --admin-tokens FILE     turn on the administration API (/admin/...) for the named bearer
                          tokens of FILE, one "name:token" line each (see README.md); without
                          it the API answers 404
  --dashboard-secret FILE turn on the dashboard (/dashboard, with --admin-tokens): its sessions
                          are signed with the secret in FILE (at least 32 bytes, readable by its
                          owner's group only; the same file on every instance of a fleet)
  --dashboard-session-minutes N  how long a dashboard login lasts (default 480)
  --dashboard-chart-js FILE  the charting library the dashboard serves (default
                          /usr/share/javascript/chart.js/chart.min.js, Debian's libjs-chart.js)
  -h, --help              show this text

  lumorel-server stats --help    the statistics stored, counted per device
  lumorel-server import --help   record hand-written release folders in the database (a server
                                 does so when it starts)

Test knobs (all off by default):
  --rate-limit RETRY_AFTER  answer service endpoints with 429 and this Retry-After value
                            (seconds or an HTTP date; "" sends no header)
  --rate-limit-count N      give only the first N such answers
  --fail N                  answer the first N requests of any path with 503
  --cut-after BYTES         close bundle file transfers after this many body bytes
  --pace BYTES_PER_SECOND   send bundle file bodies at about this rate (a slow link)
  --delay MS                wait this long before every answer

When listening, the first line on standard output is
  lumorel-server listening on <base URL>
)";
}

namespace {

// Accepts a decimal number only when it fills the whole text: "80" passes, while "80x", " 80",
// "+80" and a number too large for 64 bits are refused. from_chars stops at the first character it
// cannot use without calling that an error, hence the comparison of ptr with the end. A minus sign
// is accepted; the caller's minimum deals with it.
bool parseInt(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

// argv[0] is skipped as the program name. When an option is repeated the last value wins, and
// options may stand before or after the releases folder.
ParsedCommandLine parseCommandLine(int argc, const char* const* argv) {
  ParsedCommandLine result;
  ServerOptions options;
  // Leaves result.options absent, which together with the error text is how a caller tells a
  // refused line from an accepted one.
  auto fail = [&](std::string message) {
    result.error = std::move(message);
    return result;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Help wins over whatever follows it, but not over an error before it: "--port x --help"
    // reports the port.
    if (arg == "-h" || arg == "--help") {
      result.help = true;
      return result;
    }
    // Takes the next argument as the value and moves the loop's own index past it, so that it is
    // not read again as an option or a folder. The value is taken whatever it looks like: "--host
    // --port" makes "--port" the host. The form "--port=80" is not split and ends up as an unknown
    // option.
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      (void)name;
      return std::string(argv[++i]);
    };
    // Checks the lower bound only; callers with an upper bound test n afterwards, which is valid
    // because || reaches that test only when a number was read.
    auto number = [&](std::string_view name, int64_t min, int64_t& out) -> bool {
      auto v = value(name);
      return v && parseInt(*v, out) && out >= min;
    };
    int64_t n = 0;
    if (arg == "--host") {
      auto v = value(arg);
      if (!v || v->empty()) return fail("--host needs an address");
      options.host = *v;
    } else if (arg == "--port") {
      if (!number(arg, 0, n) || n > 65535) return fail("--port needs a number from 0 to 65535");
      options.port = static_cast<int>(n);
    } else if (arg == "--db") {
      auto v = value(arg);
      // A prefix alone names no database, so it is refused here.
      if (!v || v->empty() || *v == "sqlite:" || *v == "postgresql:")
        return fail("--db needs sqlite:PATH, postgresql:CONNINFO or a file path");
      options.databasePath = *v;
    } else if (arg == "--stats-device-events") {
      if (!number(arg, 1, n)) return fail("--stats-device-events needs a number of events");
      options.statsAllowance.events = n;
    } else if (arg == "--stats-device-bytes") {
      if (!number(arg, 1, n)) return fail("--stats-device-bytes needs a number of bytes");
      options.statsAllowance.bytes = n;
    } else if (arg == "--stats-period") {
      // The limit is 366 days, 31622400 seconds, which keeps the conversion to milliseconds far
      // from overflowing.
      if (!number(arg, 1, n) || n > 366LL * 24 * 3600) return fail("--stats-period needs a number of seconds");
      options.statsAllowance.periodMs = n * 1000;
    } else if (arg == "--base-url") {
      auto v = value(arg);
      if (!v || v->empty()) return fail("--base-url needs a URL");
      options.baseUrl = *v;
      while (!options.baseUrl.empty() && options.baseUrl.back() == '/') options.baseUrl.pop_back();
    } else if (arg == "--default-channel") {
      auto v = value(arg);
      if (!v || v->empty()) return fail("--default-channel needs a channel name");
      options.defaultChannel = *v;
    } else if (arg == "--admin-tokens") {
      auto v = value(arg);
      if (!v || v->empty()) return fail("--admin-tokens needs a file of name:token lines");
      options.adminTokensFile = *v;
    } else if (arg == "--dashboard-secret") {
      auto v = value(arg);
      if (!v || v->empty()) return fail("--dashboard-secret needs a file holding the secret");
      options.dashboard.secretFile = *v;
    } else if (arg == "--dashboard-session-minutes") {
      // At most 30 days, 43200 minutes. That is 2592000000 ms, more than 32 bits hold, so the
      // product has to stay in int64_t.
      if (!number(arg, 1, n) || n > 30LL * 24 * 60) return fail("--dashboard-session-minutes needs a number of minutes");
      options.dashboard.sessionMs = n * 60 * 1000;
    } else if (arg == "--dashboard-chart-js") {
      auto v = value(arg);
      if (!v || v->empty()) return fail("--dashboard-chart-js needs a file");
      options.dashboard.chartJs = *v;
    } else if (arg == "--rate-limit") {
      // The one text option that may be empty: an empty value turns the 429 answers on without a
      // header, while an absent one leaves them off.
      auto v = value(arg);
      if (!v) return fail("--rate-limit needs a Retry-After value (\"\" for none)");
      options.knobs.rateLimitRetryAfter = *v;
    } else if (arg == "--rate-limit-count") {
      // A negative count cannot be given here; leaving the option out keeps the -1 that stands for
      // every request.
      if (!number(arg, 0, n)) return fail("--rate-limit-count needs a number of answers");
      options.knobs.rateLimitCount = static_cast<int>(n);
    } else if (arg == "--fail") {
      if (!number(arg, 0, n)) return fail("--fail needs a number of requests");
      options.knobs.failTimes = static_cast<int>(n);
    } else if (arg == "--cut-after") {
      if (!number(arg, 0, n)) return fail("--cut-after needs a number of bytes");
      options.knobs.cutAfterBytes = n;
    } else if (arg == "--pace") {
      // Starts at 1 because 0 already means full speed in FaultKnobs.
      if (!number(arg, 1, n)) return fail("--pace needs a number of bytes per second");
      options.knobs.paceBytesPerSecond = n;
    } else if (arg == "--delay") {
      if (!number(arg, 0, n)) return fail("--delay needs a number of milliseconds");
      options.knobs.delayMs = static_cast<int>(n);
    } else if (!arg.empty() && arg[0] == '-') {
      // Has to stay behind the known options, since it catches whatever else starts with a dash. A
      // folder with such a name can be given as "./-name".
      return fail("unknown option " + std::string(arg));
    } else if (options.releasesFolder.empty()) {
      options.releasesFolder = std::string(arg);
    } else {
      return fail("only one releases folder can be served");
    }
  }
  // An empty argument also ends here, because it leaves releasesFolder empty.
  if (options.releasesFolder.empty()) return fail("no releases folder given");
  result.options = std::move(options);
  return result;
}

}  // namespace lumorel::server
