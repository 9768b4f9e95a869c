// What the crash-trial child and its parent share: the scenario text, which scripts what every
// activity answers, and the journal, an append-only file of one line per event that the child
// writes and syncs before it goes on, so that a SIGKILL never loses an event the child acted on.
//
// Journal line: "<run> <virtual file time> <event> [fields]", events:
//   start <status>                      the state machine exists, with its status
//   process-start                       OnStart: a new process begins
//   begin <E|R> <key> <call>            an activity call starts (call counts per key and action)
//   end <E|R> <key> <call> <result>     it returned
//   statistics <result>                 the completion statistics were sent
//   complete <result>                   OnComplete
//   returned <result>                   Start returned
//   reboot                              the operating system was shut down for a reboot
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace crash_trials {

// One activity's script: the letters answer its 1st, 2nd, ... call; the last letter repeats.
//   o success            f counted failure      t try later (not counted)
//   r wait for restart   b wait for reboot      q success asking for a product restart
//   k the call ends the process (SIGKILL), as a crashing installer or a rebooting driver does
struct ActivityScript {
    std::uint32_t key = 0;
    std::string execute = "o";
    std::string rollback = "o";
};

// "10:o:o;20:ffo:o" — key, execute letters, rollback letters.
inline std::vector<ActivityScript> ParseScenario(const std::string& text) {
    std::vector<ActivityScript> scripts;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ';');) {
        ActivityScript script;
        std::istringstream fields(item);
        std::string key;
        std::getline(fields, key, ':');
        std::getline(fields, script.execute, ':');
        std::getline(fields, script.rollback, ':');
        script.key = static_cast<std::uint32_t>(std::stoul(key));
        if (script.execute.empty()) script.execute = "o";
        if (script.rollback.empty()) script.rollback = "o";
        scripts.push_back(script);
    }
    return scripts;
}

inline std::string FormatScenario(const std::vector<ActivityScript>& scripts) {
    std::string text;
    for (const ActivityScript& s : scripts) {
        if (!text.empty()) text += ';';
        text += std::to_string(s.key) + ':' + s.execute + ':' + s.rollback;
    }
    return text;
}

inline char Answer(const std::string& letters, std::uint32_t call) {
    return letters[std::min<std::size_t>(call, letters.size()) - 1];
}

struct Event {
    std::uint32_t run = 0;
    std::uint64_t time = 0;
    std::string kind;
    char action = 0; // 'E' or 'R' for begin and end
    std::uint32_t key = 0;
    std::uint32_t call = 0;
    std::int32_t result = 0; // end, statistics, complete, returned; the status for start
};

inline std::string Hex(std::int32_t code) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned>(code));
    return text;
}

inline bool ParseEvent(const std::string& line, Event& event) {
    std::istringstream in(line);
    if (!(in >> event.run >> event.time >> event.kind)) return false;
    std::string number;
    if (event.kind == "begin" || event.kind == "end") {
        std::string action;
        if (!(in >> action >> event.key >> event.call) || action.size() != 1) return false;
        event.action = action[0];
        if (event.kind == "end" && !(in >> number)) return false;
    } else if (event.kind != "process-start" && event.kind != "reboot") {
        if (!(in >> number)) return false;
    }
    if (!number.empty()) event.result = static_cast<std::int32_t>(std::stoul(number, nullptr, 0));
    return true;
}

// Complete lines only: a line cut by a kill has no line break yet.
inline std::vector<Event> ReadJournal(const std::string& path) {
    std::vector<Event> events;
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        Event event;
        if (ParseEvent(text.substr(start, end - start), event)) events.push_back(event);
    }
    return events;
}

// Appends lines and syncs each before returning.
class JournalWriter {
public:
    explicit JournalWriter(const std::string& path)
        : m_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {}
    ~JournalWriter() {
        if (m_fd >= 0) ::close(m_fd);
    }
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    bool IsOpen() const { return m_fd >= 0; }

    void Write(const std::string& line) {
        const std::string text = line + '\n';
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
        ::fdatasync(m_fd);
    }

private:
    int m_fd;
};

} // namespace crash_trials
