// zelhost: the reference host as a program.
#include <cstdio>
#include <string>
#include <vector>

#include "host/cli/command.h"

namespace vq::host::cli {
namespace {

// This table drives both dispatch and usage text, and FindCommand hands out pointers into it. On
// Windows the entries for serve, keygen and publish are absent, so those names end in the "unknown
// command" error there.
const Command kCommands[] = {
    {"probe", "--library <path> [--trace-level <level>]",
     "load the library, ask it for every known class and check its answers", RunProbe},
    {"demo",
     "[--yes] [--dir <folder>] [--crash-at <activity>[:<point>]] [--fail <activity>] [--attempts <n>]\n"
     "          [--retry-period <seconds>] [--trace-level <level>] [--rate <bytes/s>] [--hold-download]\n"
     "          [--corrupt-download] [--reset] [--port <port>] [--library <path>]",
     "upgrade a demo product from 1.0.0 to 2.0.0 over a loopback server; run again after a crash\n"
     "      or Ctrl-C to continue from the stored state",
     RunDemo},
    {"run",
     "--config <host.json> [--yes] [--trace-level <level>] [--library <path>]\n"
     "          [--crash-at <activity>[:<point>]] [--fail <activity>]",
     "host the library for a product described by a host configuration and run its upgrade", RunHost},
#if !defined(_WIN32)
    {"serve",
     "[--port <port>] [--rate <bytes/s>] [--write-host-config <host.json>] [--asset-kib <KiB>]\n"
     "          [--public-url <base URL the signed metadata names, e.g. of an https front>]",
     "serve the demo product's upgrade on 127.0.0.1 until Ctrl-C; optionally write a host\n"
     "      configuration for it (and install the demo product's 1.0.0 where it points)",
     RunServe},
    {"keygen", "--out <name>",
     "make a P-256 key pair for signing upgrades: <name>.key (private, mode 0600) and <name>.pub", RunKeygen},
    {"publish",
     "--key <name.key> --distribution <file> --url <distribution URL> --product <name> --version <v>\n"
     "          --expires <2027-02-01T00:00:00Z | +30d | +12h> --out <folder> [--component <id>]\n"
     "          [--release-notes-url <url>] [--next-key <name.pub>[,<name.pub>]]",
     "write the signed component index (<folder>/index.json) and the upgrade configuration\n"
     "      (<folder>/files/upgrade.json) of one release",
     RunPublish},
#endif
};

void PrintUsage(std::FILE* out, const Command* only) {
    std::fprintf(out, "usage: zelhost <command> [options]\n");
    for (const Command& command : kCommands) {
        // The match is by address, not by name, so `only` must come from FindCommand. A copy of an
        // entry would match nothing, and only the heading would be printed.
        if (only && only != &command) continue;
        std::fprintf(out, "  zelhost %s %s\n      %s\n", command.name, command.arguments, command.summary);
    }
}

} // namespace

// The match is exact and case-sensitive. The pointer stays valid for the whole run because the
// table is static.
const Command* FindCommand(const std::string& name) {
    for (const Command& command : kCommands) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

int UsageError(const std::string& text, const Command* command) {
    std::fprintf(stderr, "zelhost: %s\n", text.c_str());
    PrintUsage(stderr, command);
    return kExitUsage;
}

// Results are added to whatever the object already holds, and options accepted before an error
// stay stored. Callers therefore use a fresh Options and drop it on false.
bool Options::Parse(const std::vector<std::string>& args, const std::vector<std::string>& known,
                    std::string* error, const std::vector<std::string>& flags) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        bool isFlag = false;
        // Flags are matched before valued options, so a name present in both lists would be taken
        // as a flag and would not consume a value.
        for (const std::string& name : flags) isFlag = isFlag || arg == name;
        if (isFlag) {
            m_flags.insert(arg);
            continue;
        }
        bool isKnown = false;
        for (const std::string& name : known) isKnown = isKnown || arg == name;
        if (!isKnown) {
            *error = arg.rfind("--", 0) == 0 ? "unknown option " + arg : "unexpected argument " + arg;
            return false;
        }
        if (i + 1 >= args.size()) {
            *error = "option " + arg + " needs a value";
            return false;
        }
        // The next argument is taken as the value whatever it looks like: "--dir --yes" stores
        // "--yes" under --dir and leaves the flag unset. When an option is repeated, the last
        // value wins.
        m_values[arg] = args[++i];
    }
    return true;
}

std::optional<std::string> Options::Get(const std::string& name) const {
    auto found = m_values.find(name);
    if (found == m_values.end()) return std::nullopt;
    return found->second;
}

// On failure `*value` is left as it was; the fallback is used just for an absent option, not for a
// malformed one.
bool Options::GetInt(const std::string& name, int fallback, int* value, std::string* error) const {
    auto text = Get(name);
    if (!text) {
        *value = fallback;
        return true;
    }
    try {
        std::size_t used = 0;
        const int parsed = std::stoi(*text, &used, 10);
        // std::stoi stops at the first character that is not a digit, so "12x" parses as 12 with
        // `used` 2 and size 3, and is refused here. Text without a number, or one too large for
        // int, throws and reaches the same error below. Leading blanks and a sign are accepted.
        if (used == text->size()) {
            *value = parsed;
            return true;
        }
    } catch (const std::exception&) {
    }
    *error = "option " + name + " needs a decimal number, got '" + *text + "'";
    return false;
}

} // namespace vq::host::cli

int main(int argc, char** argv) {
    using namespace vq::host::cli;
    if (argc < 2) return UsageError("no command given", nullptr);
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        // Requested help goes to stdout with exit code 0, while UsageError prints the same text to
        // stderr and returns 2.
        PrintUsage(stdout, nullptr);
        return kExitOk;
    }
    const Command* command = FindCommand(name);
    if (!command) return UsageError("unknown command '" + name + "'", nullptr);
    const std::vector<std::string> args(argv + 2, argv + argc);
    // Help is looked for before the subcommand parses anything, so it works beside otherwise wrong
    // arguments. It also wins when "-h" stands where an option's value would be.
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            PrintUsage(stdout, command);
            return kExitOk;
        }
    }
    return command->run(args);
}
