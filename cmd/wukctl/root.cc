/*
 * Builds wukctl's command line and runs it. One table describes the commands; NewRootCommand turns
 * each entry into a command with its flags, usage text and a handler that connects to the daemon.
 * Main resolves the arguments, answers help, runs the chosen command and maps its result to an
 * exit status: 0 for success, 1 for a failure, 2 for wrong usage. Commands signal wrong usage
 * through UsageError, whose reason Main looks for.
 */
#include "cmd/wukctl/root.h"

#include <cstdio>
#include <cstdlib>

#include "cmd/wukctl/commands.h"
#include "cmd/wukctl/daemon_client.h"
#include "cmd/wukctl/upload_folder.h"
#include "lib/base/format.h"

namespace wukctl {
namespace {

// One option of a command: defined on the command and listed in its usage
// from the same entry, so the two never drift apart.
struct OptionDef {
  // Without the leading dashes: optionsText adds them, and the flag is defined under the bare
  // name.
  const char* name;
  const char* value;  // the value's placeholder; nullptr for a switch
  const char* help;
  // Makes the flag a whole number that starts at default_int, which the other kinds ignore. The
  // default is not added to the usage text, so help has to mention it.
  bool integer = false;
  int64_t default_int = 0;
};

// One entry holds all that usageOf needs for the help text and NewRootCommand for the command
// itself. The strings are plain pointers, here to literals, and are not owned.
struct CommandDef {
  const char* name;
  const char* synopsis;     // the usage lines after "Usage: "
  const char* description;  // paragraphs, each line ending in "\n"
  std::vector<OptionDef> options;
  const char* json_help;  // what --json prints
  // Empty means no footer. It must not be null, since usageOf reads its first character.
  const char* footer = "";
  // Has no default, so each entry must name its function; the handler calls it without a check.
  base::Status (*run)(const cli::Parsed&, const DaemonClient&);
};

constexpr const char* kAddressHelp =
    "the daemon's address (default: $WUKD_ADDRESS, else tcp://127.0.0.1:8091)";

// Collects the rows first, because the help column can be placed only once the widest left part is
// known. The three shared options follow the command's own in each usage text.
std::string optionsText(const std::vector<OptionDef>& options, const char* json_help) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& o : options) {
    rows.emplace_back(std::string("--") + o.name + (o.value ? std::string(" ") + o.value : ""),
                      o.help);
  }
  rows.emplace_back("--json", json_help);
  rows.emplace_back("--address ADDR", kAddressHelp);
  rows.emplace_back("-h, --help", "show this help");
  size_t width = 0;
  for (const auto& [left, help] : rows) width = std::max(width, left.size());
  std::string text = "Options:\n";
  for (const auto& [left, help] : rows) {
    // For config the widest entry is "--address ADDR" with 14 characters, so "--json" is followed
    // by 14 - 6 + 2 = 10 spaces.
    text += "  " + left + std::string(width - left.size() + 2, ' ') + help + "\n";
  }
  return text;
}

// The table is built on the first call and lives until the program ends, so references into it
// stay valid. Commands are added to the root in this order.
const std::vector<CommandDef>& commandDefs() {
  static const std::vector<CommandDef> defs = {
      {"upload",
       "wukctl upload FILE --record RECORD --to storage://BUCKET/KEY [--name FILENAME]\n"
       "       wukctl upload FOLDER --record RECORD --to storage://BUCKET/PREFIX/",
       "Asks wukd to upload FILE into a record's object storage and follows the upload\n"
       "to its end with a progress bar of the bytes sent (plain lines when standard\n"
       "output is not a terminal). wukctl computes the file's SHA-256 first; wukd checks\n"
       "it again before it starts. When the upload fails, wukctl prints wukd's reason.\n"
       "\n"
       "With a FOLDER, every regular file below it is uploaded to the prefix plus the\n"
       "file's path below the folder (a \"/\" is added to the prefix unless it ends in\n"
       "one), with that path as the file's name within the record. Symbolic links are\n"
       "not followed, to files or to folders. Up to 16 files are under way at a time\n"
       "(wukd transfers WUKD_MAX_UPLOADS of them at once); each gets one line (ok, or\n"
       "failed and why) as it ends, then a summary follows.\n",
       {{"record", "RECORD", "the record: warehouses/W/projects/P/records/R"},
        {"to", "URI", "where the object goes: storage://BUCKET/KEY (for a FOLDER, the prefix)"},
        {"name", "FILENAME", "the file's name within the record (default: FILE's base name)"},
        {"sha256", "HEX", "use this digest instead of computing it"}},
       "print one JSON document with the outcome instead of the progress",
       "Exit status: 0 when the upload (of every file) reached ACTIVE; 1 when one FAILED\n"
       "or wukd refused it.\n",
       RunUpload},
      {"progress",
       "wukctl progress FILE",
       "Shows the percentage and state of FILE's upload as wukd reports them, for\n"
       "example \"25.00% TRANSMITTING\". States: UPLOAD_STATE_UNSPECIFIED (never\n"
       "uploaded), PENDING, TRANSMITTING, FAILED, ACTIVE.\n",
       {},
       "print {\"path\", \"uploadState\", \"progressPercentage\"}",
       "",
       RunProgress},
      {"ls",
       "wukctl ls",
       "Lists every upload wukd knows, newest first: its state, the percentage of the\n"
       "file's bytes the store holds, the file's size, the rate and the time left\n"
       "(while it runs) and the file's path, with where it goes (storage URI and\n"
       "record) on a line below when wukd knows it.\n",
       {},
       "print {\"uploads\": [...]} with every field wukd reports",
       "",
       RunList},
      {"watch",
       "wukctl watch [--interval SECONDS]",
       "Shows the table of `wukctl ls` live, redrawn in place on a terminal (a new\n"
       "table whenever it changed otherwise), until no upload runs any more. wukd\n"
       "pushes every change as it happens; an older wukd is asked every --interval.\n",
       {{"interval", "SECONDS", "time between two looks at an older wukd (default: 1)", true, 1}},
       "print one {\"uploads\": [...]} line whenever the list changed",
       "",
       RunWatch},
      {"cancel",
       "wukctl cancel FILE",
       "Cancels the upload of FILE: a running upload stops, and the records a stopped\n"
       "or failed one left are discarded, so that the next upload starts afresh.\n",
       {},
       "print {\"path\", \"canceled\"}",
       "Exit status: 0 when canceled; 1 when wukd knows no upload of FILE.\n",
       RunCancel},
      {"config",
       "wukctl config",
       "Shows the daemon's configuration (from its WUKD_ environment) as YAML, or as\n"
       "JSON with --json. Credentials are never shown.\n",
       {},
       "print JSON instead of YAML",
       "",
       RunConfig},
      {"version",
       "wukctl version",
       "Shows wukctl's build version, then the version of the daemon it reaches.\n",
       {},
       "print {\"wukctl\": {...}, \"wukd\": {...}}",
       "",
       RunVersion},
  };
  return defs;
}

std::string usageOf(const CommandDef& c) {
  std::string text = std::string("Usage: ") + c.synopsis + "\n\n" + c.description + "\n" +
                     optionsText(c.options, c.json_help);
  if (*c.footer) text += std::string("\n") + c.footer;
  return text;
}

// Written by hand and not derived from commandDefs, so a command added to the table needs a line
// here too. The default address is spelled out here and in kAddressHelp, apart from
// kDefaultAddress, and has to be kept in step.
std::string rootUsage() {
  return "Usage: wukctl [--address tcp://HOST:PORT] COMMAND [ARGS]\n"
         "\n"
         "Commands:\n"
         "  upload FILE|FOLDER --record RECORD --to storage://BUCKET/KEY [--name FILENAME]\n"
         "                 upload a file, or every file below a folder, and follow it to the end\n"
         "  progress FILE  show the percentage and state of FILE's upload\n"
         "  ls             list wukd's uploads: state, percentage, size, rate, time left, path\n"
         "  watch          show that list live until every upload has ended\n"
         "  cancel FILE    cancel the upload of FILE\n"
         "  config         show the daemon's configuration (YAML, or JSON with --json)\n"
         "  version        show wukctl's and the daemon's build version\n"
         "\n"
         "Options:\n"
         "  --address ADDR  the daemon's address (default: $WUKD_ADDRESS, else\n"
         "                  tcp://127.0.0.1:8091)\n"
         "  --json          machine-readable output: JSON, on every command\n"
         "  -h, --help      show help; `wukctl COMMAND --help` shows a command's help\n";
}

std::string addressOf(const cli::Parsed& p) {
  // Given asks whether the option was used, not whether its value is empty, so an explicit address
  // wins over the environment in either case.
  if (p.Given("address")) return p.Value("address");
  // A variable that is set but empty counts as unset and falls through to the default.
  if (const char* env = std::getenv("WUKD_ADDRESS"); env && *env) return env;
  return kDefaultAddress;
}

}  // namespace

base::Error UsageError(std::string text) {
  // The reason is the mark IsUsageError compares with, so both must use the same word. It makes
  // Main print the command's usage and return 2.
  return base::Error(std::move(text)).WithReason("usage");
}

bool IsUsageError(const base::Error& e) { return e.reason() == "usage"; }

cli::Command NewRootCommand() {
  cli::Command root("wukctl");
  root.SetUsage(rootUsage());
  root.StringFlag("address", 0, kAddressHelp);
  // Both shared flags are defined once on the root and made persistent, as the commands read them
  // from their own parsed arguments.
  root.MakePersistent("address");
  root.BoolFlag("json", 0, "machine-readable output");
  root.MakePersistent("json");
  for (const CommandDef& def : commandDefs()) {
    cli::Command cmd(def.name);
    cmd.SetUsage(usageOf(def));
    for (const OptionDef& o : def.options) {
      // Tested before value, because a whole-number option has a placeholder as well: --interval
      // with its SECONDS would otherwise become a string flag.
      if (o.integer) {
        cmd.IntFlag(o.name, 0, o.help, o.default_int);
      } else if (o.value) {
        cmd.StringFlag(o.name, 0, o.help);
      } else {
        cmd.BoolFlag(o.name, 0, o.help);
      }
    }
    // Copies the function pointer, so the handler keeps no reference to the loop's entry.
    auto run = def.run;
    cmd.SetRunParsed([run](const base::Context::Ptr&, const cli::Parsed& p) -> base::Status {
      // The client is created when the command runs, so showing help or reporting a mistyped
      // option does not depend on the daemon's address.
      auto daemon = DaemonClient::New(addressOf(p));
      if (!daemon) return std::unexpected(daemon.error());
      return run(p, *daemon);
    });
    root.AddCommand(std::move(cmd));
  }
  return root;
}

std::string ParseErrorText(const cli::ParseError& e) {
  using Kind = cli::ParseError::Kind;
  // The subject comes without dashes: a shorthand x is shown as -x, a long name as --name.
  std::string option = (e.shorthand ? "-" : "--") + e.subject;
  switch (e.kind) {
    case Kind::kUnknownFlag:
      // For letters typed together the whole word is added: x in -jx gives "unknown option -x in
      // -jx". A lone -x equals the word, so it is not repeated.
      if (e.shorthand && e.word != option) return "unknown option " + option + " in " + e.word;
      return "unknown option " + option;
    case Kind::kBadSyntax:
      return "unknown option " + e.word;
    case Kind::kMissingValue:
      return "option " + option + " needs a value";
    case Kind::kInvalidValue:
      // Anything but a boolean is worded as a whole number, so a new kind of option value needs
      // its own case here.
      if (e.expected == "a boolean") {
        return base::Sprintf("option %s takes true or false, not %q", option, e.value);
      }
      return base::Sprintf("option %s takes a whole number, not %q", option, e.value);
    case Kind::kUnknownCommand:
      return "unknown command " + e.subject;
    case Kind::kNoCommand:
      return "no command given";
  }
  // Reached by a kind that has no case above; the parser's own text is then used.
  return e.text;
}

int Main(const std::vector<std::string>& args) {
  cli::Command root = NewRootCommand();
  auto inv = root.Resolve(args);
  if (!inv) {
    // The usage comes with the error, as there is no resolved command to take it from.
    std::fprintf(stderr, "wukctl: %s\n\n%s", ParseErrorText(inv.error()).c_str(),
                 inv.error().usage.c_str());
    return 2;
  }
  // Handled before Run, so help works without the arguments a command requires.
  if (inv->parsed.Flag("help")) {
    std::fputs(inv->usage.c_str(), stdout);
    return 0;
  }
  auto st = inv->Run(base::Context::Background());
  // Pushes buffered output out before an error goes to standard error, which keeps the two in
  // order when both end up in the same place.
  std::fflush(stdout);
  if (st) return 0;
  if (IsUsageError(st.error())) {
    std::fprintf(stderr, "wukctl: %s\n\n%s", st.error().text().c_str(), inv->usage.c_str());
    return 2;
  }
  // The command line was fine and the work failed, so the usage text is left out to keep the
  // reason in view.
  std::fprintf(stderr, "wukctl: %s\n", st.error().text().c_str());
  return 1;
}

}  // namespace wukctl
