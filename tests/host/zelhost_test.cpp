// zelhost run as a program, as a user runs it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/core/known_classes.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

// The exit code stays -1 when the program could not be started or waited for, or was ended by a
// signal, so such a run matches none of the expected codes.
struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as empty text.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the program to its end and returns its exit code and both outputs. They go to files rather
// than pipes, so a long output cannot block the child while this function is waiting for it.
RunResult RunZelhost(const std::vector<std::string>& args, const std::string& fakeMode = "") {
    const auto dir = std::filesystem::temp_directory_path();
    // The process id keeps test processes that run side by side out of each other's files. Within
    // one process the names repeat, so two calls must not overlap.
    const std::string tag = std::to_string(::getpid());
    const auto outPath = dir / ("zelhost_out_" + tag);
    const auto errPath = dir / ("zelhost_err_" + tag);

    std::vector<std::string> argStore{ZELHOST_PATH};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of argStore, which must not change or grow until the
    // child is started. The list ends with a null pointer, as posix_spawn requires.
    for (auto& arg : argStore) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    // The "leak" library keeps an object alive on purpose; a leak checker must not turn that
    // into a crash of the probe.
    const bool deliberateLeak = fakeMode == "leak";
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        // An inherited mode is left out so that the one appended below is the only one. Calling
        // rfind with position 0 compares just the start of the entry.
        if (entry.rfind("VQ_FAKE_MODE=", 0) == 0) continue;
        if (deliberateLeak && entry.rfind("ASAN_OPTIONS=", 0) == 0) continue;
        envStore.push_back(entry);
    }
    envStore.push_back("VQ_FAKE_MODE=" + fakeMode);
    if (deliberateLeak) envStore.push_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    // The pointers are collected only after the last entry was added, because a growing vector
    // would move the strings and leave them dangling.
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 of the child are the standard output and error. Truncation removes what
    // an earlier run with the same process id may have left.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    RunResult run;
    pid_t pid = 0;
    // posix_spawn returns the error number itself, with 0 for success, and does not search PATH.
    if (posix_spawn(&pid, ZELHOST_PATH, &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    // The child has ended by now, so both files are complete. They are removed straight after
    // reading.
    run.out = ReadFile(outPath);
    run.err = ReadFile(errPath);
    std::filesystem::remove(outPath);
    std::filesystem::remove(errPath);
    return run;
}

std::string Hex(std::uint32_t value) {
    // Ten characters and the terminating zero fit. The value is padded to eight lower-case digits,
    // so 0x1 becomes "0x00000001", the form the tests look for in the output.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// The line the probe printed for a class, or "" when there is none.
std::string LineFor(const std::string& out, std::uint32_t clsid) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // The identifier must open the line and be followed by a space. The indented lines for
        // interfaces therefore never match, even if one held the same number.
        if (line.rfind(Hex(clsid) + " ", 0) == 0) return line;
    }
    return {};
}

TEST(ZelhostProbeTest, LibraryAnswersEveryKnownClassAndUnloads) {
    const RunResult run = RunZelhost({"probe", "--library", VQ_LIBRARY_PATH});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // The table of known classes drives the checks, so a class added there is expected from the
    // library without a change here.
    for (const auto& known : vq::host::KnownClasses()) {
        const std::string line = LineFor(run.out, known.clsid);
        ASSERT_FALSE(line.empty()) << "no line for " << known.name << "\n" << run.out;
        EXPECT_NE(line.find(known.name), std::string::npos) << line;
        // The line has to name the export that creates this class according to the table, not just
        // any export that answered.
        const char* exportName =
            known.createdBy == vq::host::CreatedBy::kCreateObject ? "zelCreateObject" : "zelGetObjectFactory";
        EXPECT_NE(line.find(exportName), std::string::npos) << line;
        EXPECT_EQ(line.find("INCONSISTENT"), std::string::npos) << line;
    }
    EXPECT_NE(run.out.find("zelCanUnloadModule 0x00000000 (No error): unloadable"), std::string::npos)
        << run.out;
}

TEST(ZelhostProbeTest, ReportsAnswersOfAFakeLibrary) {
    struct Case {
        const char* mode;
        int exitCode;
        std::uint32_t clsid;
        const char* expected; // in the class's line, or anywhere in the output for clsid 0
    } cases[] = {
        // A class the library should have and lacks is a failure of the probe too (the fake
        // library has only two of them in every mode).
        {"", 10, 0x16372238, "zelCreateObject 0x80000100 (Class not found): not available"},
        {"", 10, 0x65124437, "zelGetObjectFactory 0x80000043 (Not implemented): not available"},
        {"created", 10, 0x16372238, "zelCreateObject 0x00000000 (No error): created"},
        {"created", 10, 0x65124437, "CreateInstance(0) 0x00000000 (No error): created"},
        {"created", 10, 0, "    0x73778608 vq::common::IKeyValueStorage: 0x00000000 (No error)\n"},
        {"missing-interface", 1, 0, "0xbf20cc60 vq::service::tfu::IUpdatableSettingsFilter: 0x80000001"},
        {"unknown-code", 1, 0x65124437, "INCONSISTENT: unknown result code"},
        {"leak", 1, 0, "INCONSISTENT: module still locked after release"},
        // A class that cannot be created with the full host fails the probe, naming the service.
        {"needs-service", 10, 0x16372238, "zelCreateObject 0x80000001 (Interface not supported): failed"},
        {"needs-service", 10, 0, "    missing service 0x74e98fb3 app_core::loader::IPowerEvents: 0x80000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("mode '") + c.mode + "'");
        const RunResult run = RunZelhost({"probe", "--library", ZELHOST_FAKE_LIBRARY}, c.mode);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        const std::string where = c.clsid ? LineFor(run.out, c.clsid) : run.out;
        EXPECT_NE(where.find(c.expected), std::string::npos) << run.out;
    }
}

TEST(ZelhostProbeTest, BadArgumentsAndMissingLibrariesExitWithUsageCode) {
    // The last two rows differ in how far loading gets: one path does not exist, while the
    // system's math library loads but lacks the export. Both end with code 2 and a message on the
    // error output, like the mistakes in the arguments.
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"probe"}, "probe needs --library <path>"},
        {{"probe", "--library"}, "option --library needs a value"},
        {{"probe", "--library", VQ_LIBRARY_PATH, "--level", "3"}, "unknown option --level"},
        {{"probe", "--library", VQ_LIBRARY_PATH, "--trace-level", "high"}, "needs a decimal number"},
        {{"probe", "--library", "/nonexistent/libvq.so"}, "cannot load /nonexistent/libvq.so"},
        {{"probe", "--library", "libm.so.6"}, "does not export zelGetObjectFactory"},
    };
    for (const Case& c : cases) {
        const RunResult run = RunZelhost(c.args);
        SCOPED_TRACE(c.message);
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    const RunResult help = RunZelhost({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("zelhost probe --library <path>"), std::string::npos) << help.out;
    // Each subcommand explains itself, whatever else is on the line, and does nothing else.
    for (const char* command : {"probe", "demo", "run", "serve"}) {
        SCOPED_TRACE(command);
        // The unknown option comes before --help on purpose: had it been checked first, the run
        // would end with code 2.
        const RunResult own = RunZelhost({command, "--bogus", "--help"});
        EXPECT_EQ(own.exitCode, 0) << own.out << own.err;
        EXPECT_NE(own.out.find(std::string("zelhost ") + command + " "), std::string::npos) << own.out;
        // Both sides are truth values, so the probe usage must appear in the help of probe and
        // must be absent from that of the other three commands.
        EXPECT_EQ(own.out.find("zelhost probe --library") != std::string::npos,
                  std::string(command) == "probe")
            << own.out;
    }
}

} // namespace
