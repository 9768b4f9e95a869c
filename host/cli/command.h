// zelhost subcommands: each gets its own arguments and returns the process exit code.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vq::host::cli {

enum ExitCode : int {
    kExitOk = 0,
    kExitInconsistent = 1,    // the library answered something a host must not accept
    kExitUsage = 2,           // bad arguments, missing library or export
    kExitConfig = 3,          // the host configuration is missing or not valid
    kExitFailed = 4,          // the upgrade failed and was rolled back
    kExitHost = 5,            // a host service or library object could not be set up
    kExitDeclined = 6,        // the user did not accept the upgrade
    kExitInterrupted = 7,     // the process waits for a restart or reboot; a later run continues it
    kExitUnreachable = 8,     // the upgrade server cannot be reached
    kExitBusy = 9,            // another zelhost is running for the same product
    kExitMissingClass = 10,   // probe: the library lacks a class it should have
    kExitRollbackFailed = 11, // the upgrade failed and a rollback step failed too
    kExitNoConfig = 12,       // the server gives no upgrade configuration: an HTTP error, a refused
                              // redirect, an index not valid or too large, no such component
    kExitUntrusted = 13,      // what the server sent is not what the publisher signed: no trusted
                              // signature, expired, older than accepted, another product
    kExitStopped = 130,       // stopped by Ctrl-C; a later run continues from the stored state
};

// "--name value" options and "--name" flags of one subcommand.
class Options {
public:
    // False with `error` set for an unknown option, a missing value or a stray argument.
    bool Parse(const std::vector<std::string>& args, const std::vector<std::string>& known,
               std::string* error, const std::vector<std::string>& flags = {});
    std::optional<std::string> Get(const std::string& name) const;
    bool Has(const std::string& flag) const { return m_flags.count(flag) != 0; }
    // False with `error` set when present but not a decimal integer.
    bool GetInt(const std::string& name, int fallback, int* value, std::string* error) const;

private:
    std::map<std::string, std::string> m_values;
    std::set<std::string> m_flags;
};

struct Command {
    const char* name;
    const char* arguments; // usage text after the name
    const char* summary;
    int (*run)(const std::vector<std::string>& args);
};

int RunProbe(const std::vector<std::string>& args);
int RunDemo(const std::vector<std::string>& args);
int RunHost(const std::vector<std::string>& args);
int RunServe(const std::vector<std::string>& args);
int RunKeygen(const std::vector<std::string>& args);
int RunPublish(const std::vector<std::string>& args);

// Prints "zelhost: <text>" and the usage of `command` (all commands when null) to stderr;
// returns kExitUsage.
int UsageError(const std::string& text, const Command* command);
const Command* FindCommand(const std::string& name);

} // namespace vq::host::cli
