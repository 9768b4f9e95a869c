// docs/hosting.md's tables are generated from the headers, the class tables and what the built
// library asks a full reference host for; this test regenerates them and compares. With
// VQ_WRITE_HOSTING_DOC=1 in the environment it writes the regenerated tables into the file.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "host/core/full_host.h"
#include "host/core/known_classes.h"
#include "host/core/known_interfaces.h"
#include "host/core/library_module.h"
#include "host/core/service_survey.h"
#include "portable.h"
#include "zel/rtl/result.h"

namespace {

namespace fs = std::filesystem;
using vq::host::CreatedBy;
using vq::host::KnownClass;

// Pads to eight digits, so 10 becomes "0x0000000a". That text is ten characters plus the
// terminator and fits the sixteen bytes.
std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIx32, value);
    return text;
}

// An id the host's table lacks comes out as `?` followed by its hex value rather than failing
// here; the test below reports such ids for the services that classes ask for at creation.
std::string InterfaceText(zel::iid_t iid) {
    const auto* known = vq::host::FindInterfaceId(iid);
    return std::string("`") + (known ? known->name : "?") + "` (" + Hex(iid) + ")";
}

// Success codes all collapse to one text, so sOk and sFalse read the same in the table. A failure
// keeps its number, cast to unsigned so that Hex prints the full eight digits, followed by the
// library's message for it.
std::string ResultText(zel::result_t code) {
    if (ZEL_SUCCEEDED(code)) return "created (optional)";
    return Hex(static_cast<std::uint32_t>(code)) + " " + std::string(zel::ResultCodeMessage(code).view());
}

// An interface id declared in a header, as the header's text shows it.
struct DeclaredId {
    // Relative to the include folder and with forward slashes on every platform, because the test
    // compares it as text with the header named in the host's table.
    std::string header;
    bool chosen; // the declaration says the id is this project's own
};

// Every `IID = 0x...` in the public headers; the id's comment (on its line or the two before)
// says whether the id is this project's own.
std::map<zel::iid_t, DeclaredId> ScanHeaders() {
    // Keyed by id: if two headers declared the same id, the one scanned later would replace the
    // earlier entry.
    std::map<zel::iid_t, DeclaredId> ids;
    const fs::path root = fs::path(VQ_SOURCE_DIR) / "include";
    // Exactly eight hex digits and then a semicolon are needed, so an id written shorter is not
    // found. The second group takes the rest of the line, where a trailing comment may stand.
    const std::regex declaration(R"(IID = (0x[0-9a-fA-F]{8});(.*))");
    const std::regex own(R"(our host's id|the host's own|our own id)", std::regex::icase);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().extension() != ".h") continue;
        std::ifstream in(entry.path());
        std::string line, before1, before2;
        while (std::getline(in, line)) {
            std::smatch match;
            if (std::regex_search(line, match, declaration)) {
                const auto iid = static_cast<zel::iid_t>(std::stoul(match[1].str(), nullptr, 16));
                // The three pieces are joined nearest line first, so a phrase counts only when it
                // stands whole on one line; one wrapped over two comment lines is not recognised.
                const bool chosen = std::regex_search(match[2].str() + before1 + before2, own);
                ids[iid] = {fs::relative(entry.path(), root).generic_string(), chosen};
            }
            // The older line must be moved along before the newer one is overwritten. Both start
            // empty for each file, so a comment ending one header never counts for the next.
            before2 = before1;
            before1 = line;
        }
    }
    return ids;
}

// The classes are pointers into the KnownClasses() table, not copies, so the table must outlive
// the survey.
struct Surveyed {
    std::vector<std::pair<const KnownClass*, vq::host::ClassSurvey>> classes;
    vq::host::RunSurvey run;
};

class HostingDoc : public ::testing::Test {
protected:
    // The order matters: CreateHost uses the loaded module to register services, and both settings
    // records are derived from the configuration of the host it created. A failed ASSERT here
    // skips the test body, but TearDown still runs.
    void SetUp() override {
        m_folder = vq_test::MakeTempFolder("vq_hosting_doc_");
        ASSERT_FALSE(m_folder.empty());
        vq::host::LibraryModule::LoadError loadError{};
        std::string message;
        m_module = vq::host::LibraryModule::Load(VQ_LIBRARY_PATH, &loadError, &message);
        ASSERT_TRUE(m_module) << message;
        std::string error;
        ASSERT_TRUE(CreateHost(m_host, m_folder / "host", &error)) << error;
        m_machineSettings = vq::host::StateMachineSettingsFor(m_host.Config());
        // A run without a service it needs fails its one attempt and ends without a wait.
        m_machineSettings.retryInfo = {1, 0};
        m_starterSettings = vq::host::StarterSettingsFor(m_host.Config());
    }

    // A full host with the library's own services, its folders under `folder`.
    bool CreateHost(vq::host::FullHost& host, const fs::path& folder, std::string* error) {
        // Work, product and data folders all lie under the caller's folder, so hosts given
        // different folders share none of them. False can also mean that the host was created but
        // registration failed, so callers shut the host down in either case.
        vq::host::FullHostOptions options;
        options.config.workFolder = folder / "work";
        options.config.productFolder = folder / "product";
        options.config.dataFolder = folder / "data";
        options.config.traceLevel = 0;
        if (!host.Create(options, error)) return false;
        const zel::result_t registered = vq::host::RegisterLibraryServices(host, *m_module);
        if (ZEL_FAILED(registered)) *error = "RegisterLibraryServices: " + Hex(registered);
        return ZEL_SUCCEEDED(registered);
    }

    // The host is shut down before its folders are deleted. The folder may be empty when SetUp
    // stopped early, and the error_code overload keeps a failed removal from throwing.
    void TearDown() override {
        m_host.Shutdown();
        std::error_code ec;
        if (!m_folder.empty()) fs::remove_all(m_folder, ec);
    }

    // The pointers lead into the fixture and stay valid as long as it does. ClassesTable makes the
    // same choice by class id for its settings column, so a class that gains a settings record has
    // to be added in both places.
    const void* SettingsOf(const KnownClass& known) const {
        if (known.clsid == vq::service::tfu::ClsidStateMachine) return &m_machineSettings;
        if (known.clsid == vq::service::tfu::ClsidStateMachineStarter) return &m_starterSettings;
        return nullptr;
    }

    // Class creation is surveyed against the one host from SetUp, while state machine runs get a
    // new host each time.
    Surveyed Survey() {
        Surveyed surveyed;
        for (const KnownClass& known : vq::host::KnownClasses())
            surveyed.classes.emplace_back(
                &known, vq::host::SurveyCreation(*m_module, &m_host.Locator(), known, SettingsOf(known)));
        int runs = 0;
        // Each call builds a host in its own folder, run1, run2 and so on, so files left by one
        // run cannot affect the next. The body is skipped when creation fails, but the host is
        // still shut down.
        const vq::host::WithFreshHost withFreshHost =
            [&](const std::function<void(zel::IServiceLocator*)>& body) {
                vq::host::FullHost host;
                std::string error;
                const bool created = CreateHost(host, m_folder / ("run" + std::to_string(++runs)), &error);
                EXPECT_TRUE(created) << error;
                if (created) body(&host.Locator());
                host.Shutdown();
            };
        // The settings' paths are those of the first host; they name files no run needs.
        surveyed.run = vq::host::SurveyStateMachineRun(*m_module, withFreshHost, &m_machineSettings);
        return surveyed;
    }

    fs::path m_folder;
    // Declared before the host so that it is destroyed after it: the host holds services
    // registered from this library.
    std::unique_ptr<vq::host::LibraryModule> m_module;
    vq::host::FullHost m_host;
    vq::service::tfu::Settings m_machineSettings;
    vq::service::tfu::StateMachineStarterSettings m_starterSettings;
};

std::string ClassesTable() {
    std::ostringstream out;
    out << "| Class | Class id | Created by | Settings record | Interfaces (besides `zel::IObject`) |\n"
        << "|---|---|---|---|---|\n";
    for (const KnownClass& known : vq::host::KnownClasses()) {
        const bool direct = known.createdBy == CreatedBy::kCreateObject;
        const char* settings = known.clsid == vq::service::tfu::ClsidStateMachine
                                   ? "`vq::service::tfu::Settings`"
                               : known.clsid == vq::service::tfu::ClsidStateMachineStarter
                                   ? "`vq::service::tfu::StateMachineStarterSettings`"
                                   : "none";
        out << "| `" << known.name << "` | " << Hex(known.clsid) << " | "
            << (direct ? "`zelCreateObject`" : "`zelGetObjectFactory`, `CreateInstance`") << " | " << settings
            << " | ";
        bool first = true;
        for (const auto& iface : known.interfaces) {
            out << (first ? "" : ", ") << InterfaceText(iface.iid);
            first = false;
        }
        out << " |\n";
    }
    return out.str();
}

// One row for each service a class asks for, numbered from 1 again for each class. A class that
// asks for none has no row.
std::string ServicesTable(const Surveyed& surveyed) {
    std::ostringstream out;
    out << "| Class | # | Service asked for at creation | Creation without it |\n|---|---|---|---|\n";
    for (const auto& [known, survey] : surveyed.classes) {
        int position = 0;
        for (const vq::host::ServiceUse& use : survey.services)
            out << "| `" << known->name << "` | " << ++position << " | " << InterfaceText(use.iid) << " | "
                << ResultText(use.without) << " |\n";
    }
    return out.str();
}

std::string RunTable(const Surveyed& surveyed) {
    std::ostringstream out;
    out << "| # | Service asked for by `Start` | `Start` without it |\n|---|---|---|\n";
    int position = 0;
    for (const vq::host::ServiceUse& use : surveyed.run.services) {
        // Where a stop lands in a run that keeps asking is a matter of timing: no result code then.
        std::string without = ZEL_SUCCEEDED(use.without) ? "succeeds (optional)" : ResultText(use.without);
        // Comes last because waiting overrides either text chosen above, whatever result code the
        // survey recorded.
        if (use.waits) without = "does not end: asks again about once a second until offered or `Stop`";
        out << "| " << ++position << " | " << InterfaceText(use.iid) << " | " << without << " |\n";
    }
    return out.str();
}

// Rows follow the host's table, and so does the header column; the scan supplies just the last
// column. An id the scan did not find leaves that cell blank.
std::string InterfacesTable(const std::map<zel::iid_t, DeclaredId>& declared) {
    std::ostringstream out;
    out << "| Interface id | Interface | Header | Id chosen by this project |\n|---|---|---|---|\n";
    for (const auto& known : vq::host::KnownInterfaceIds()) {
        const auto found = declared.find(known.iid);
        const bool chosen = found != declared.end() && found->second.chosen;
        out << "| " << Hex(known.iid) << " | `" << known.name << "` | `" << known.header << "` | "
            << (chosen ? "**yes**" : "") << " |\n";
    }
    return out.str();
}

// Replaces the text between "<!-- generated: name -->" and "<!-- end: name -->".
bool ReplaceSection(std::string& document, const std::string& name, const std::string& text) {
    // The begin marker includes its line break, so new text starts on the following line. The end
    // marker stays in place, so the text must end with a line break, as every table here does.
    const std::string begin = "<!-- generated: " + name + " -->\n";
    const std::string end = "<!-- end: " + name + " -->";
    const auto from = document.find(begin);
    const auto to = document.find(end);
    // Leaves the document untouched when a marker is missing or the two are reversed, which also
    // keeps the length below from wrapping around.
    if (from == std::string::npos || to == std::string::npos || to < from) return false;
    // For "classes" the begin marker is 28 characters long: with it at 100 and the end marker at
    // 328, the 200 characters from 128 on are replaced.
    document.replace(from + begin.size(), to - from - begin.size(), text);
    return true;
}

// Checks headers and id table against each other in both directions before surveying the library,
// then rebuilds the four sections. Failed EXPECTs do not stop it, so in write mode the file is
// still written after them; a failed ASSERT ends the test before that.
TEST_F(HostingDoc, TablesMatchTheHeadersTheClassTablesAndTheLibrary) {
    const auto declared = ScanHeaders();
    // Every id a header declares is in the host's table of ids under the same header.
    std::set<zel::iid_t> tabled;
    for (const auto& known : vq::host::KnownInterfaceIds()) {
        tabled.insert(known.iid);
        const auto found = declared.find(known.iid);
        ASSERT_NE(found, declared.end())
            << known.name << " " << Hex(known.iid) << " is declared in no header";
        EXPECT_EQ(found->second.header, known.header) << known.name;
    }
    for (const auto& [iid, id] : declared) EXPECT_TRUE(tabled.count(iid)) << Hex(iid) << " of " << id.header;

    const Surveyed surveyed = Survey();
    for (const auto& [known, survey] : surveyed.classes) {
        EXPECT_EQ(survey.created, zel::sOk) << known->name << " cannot be created with the full host";
        for (const vq::host::ServiceUse& use : survey.services)
            EXPECT_NE(vq::host::FindInterfaceId(use.iid), nullptr)
                << known->name << " asks for " << Hex(use.iid) << ", which no public header declares";
    }
    EXPECT_EQ(surveyed.run.started, zel::sOk);

    const fs::path path = fs::path(VQ_SOURCE_DIR) / "docs" / "hosting.md";
    // Binary mode keeps line endings as they are, since the comparison is byte for byte. The begin
    // markers are searched with a bare line feed, so the file must use those.
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    const std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Sections are replaced in a copy, so text outside the markers is identical in both and a
    // mismatch can only come from a generated table.
    std::string expected = document;
    ASSERT_TRUE(ReplaceSection(expected, "classes", ClassesTable()));
    ASSERT_TRUE(ReplaceSection(expected, "services", ServicesTable(surveyed)));
    ASSERT_TRUE(ReplaceSection(expected, "state-machine-run", RunTable(surveyed)));
    ASSERT_TRUE(ReplaceSection(expected, "interfaces", InterfacesTable(declared)));
    // Just the exact value "1" writes; unset or anything else compares. The return is needed
    // because the text read earlier is still the old one and would fail the comparison.
    if (const char* write = std::getenv("VQ_WRITE_HOSTING_DOC"); write && std::string(write) == "1") {
        std::ofstream(path, std::ios::binary) << expected;
        return;
    }
    EXPECT_EQ(document, expected)
        << "docs/hosting.md is out of date: run this test with VQ_WRITE_HOSTING_DOC=1";
}

} // namespace
