// zelhost subcommands: each gets its own arguments and returns the process exit code.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vq::host::cli {

enum ExitCode : int {
    kExitOk = 0,
    kExitInconsistent = 1, // the library answered something a host must not accept
    kExitUsage = 2,        // bad arguments, missing library or export
};

// "--name value" options of one subcommand.
class Options {
public:
    // False with `error` set for an unknown option, a missing value or a stray argument.
    bool Parse(const std::vector<std::string>& args, const std::vector<std::string>& known,
               std::string* error);
    std::optional<std::string> Get(const std::string& name) const;
    // False with `error` set when present but not a decimal integer.
    bool GetInt(const std::string& name, int fallback, int* value, std::string* error) const;

private:
    std::map<std::string, std::string> m_values;
};

struct Command {
    const char* name;
    const char* arguments; // usage text after the name
    const char* summary;
    int (*run)(const std::vector<std::string>& args);
};

int RunProbe(const std::vector<std::string>& args);

// Prints "zelhost: <text>" and the usage of `command` (all commands when null) to stderr;
// returns kExitUsage.
int UsageError(const std::string& text, const Command* command);
const Command* FindCommand(const std::string& name);

} // namespace vq::host::cli
