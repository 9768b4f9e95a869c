// The library as a host sees it: loaded by path, reached only through its three exports.
#if defined(_WIN32)
#include "windows/dynamic_library.h"
#else
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#endif

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "host/core/standard_host.h"
#include "zel/module.h"

namespace {

#if defined(_WIN32)
using namespace vq::test;
#endif

// What a host knows: which export serves which class id.
constexpr zel::clsid_t kDirectCreationIds[] = {0x84d79223, 0xe493d666, 0x6c451755,
                                               0x743f8bcb, 0x16372238, 0xcc9f62b9};
// An id belongs in one of the two lists only, because the tests use each list as the ids that the
// other export must refuse.
constexpr zel::clsid_t kFactoryIds[] = {0x2d219ec7, 0x1f2bbdb6, 0x7d2ece6f, 0xa1a6a566, 0x5dfb6a47,
                                        0x4247285f, 0x65124437, 0x9519b901, 0x5720cd38};
constexpr zel::clsid_t kUnknownId = 0x0badc0de;
// Ends the process when passed to either creating export, so keep it out of the lists that
// ordinary tests loop over.
constexpr zel::clsid_t kProbeId = 0xbad1bad1;

class Exports : public ::testing::Test {
protected:
    // Loads the library once for the suite; the tests share the handle and the function pointers
    // through static members.
    static void SetUpTestSuite() {
        // RTLD_NOW resolves undefined symbols at load time, so a missing dependency fails here and
        // not in the middle of a test. RTLD_LOCAL keeps the library's symbols out of the global
        // scope.
        s_library = dlopen(VQ_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(s_library, nullptr) << dlerror();
        s_getFactory =
            reinterpret_cast<zel::GetObjectFactoryFunction>(dlsym(s_library, zel::kGetObjectFactoryName));
        s_create = reinterpret_cast<zel::CreateObjectFunction>(dlsym(s_library, zel::kCreateObjectName));
        s_canUnload =
            reinterpret_cast<zel::CanUnloadModuleFunction>(dlsym(s_library, zel::kCanUnloadModuleName));
    }
    static void TearDownTestSuite() {
        if (s_library) dlclose(s_library);
    }

    void SetUp() override {
        // A name that dlsym cannot find gives a null pointer. A fatal failure in SetUp keeps the
        // test body from running, so no test calls through it.
        ASSERT_NE(s_getFactory, nullptr);
        ASSERT_NE(s_create, nullptr);
        ASSERT_NE(s_canUnload, nullptr);
    }

    vq::host::StandardHost host = vq::host::MakeStandardHost();
    // Must stay below host, whose locator it takes during initialisation.
    zel::ObjectCreationParameters parameters{host.Locator(), nullptr};

    static inline void* s_library = nullptr;
    static inline zel::GetObjectFactoryFunction s_getFactory = nullptr;
    static inline zel::CreateObjectFunction s_create = nullptr;
    static inline zel::CanUnloadModuleFunction s_canUnload = nullptr;
};

TEST_F(Exports, FactoryLookupOfIdsItDoesNotServeIsNotImplementedWithNullFactory) {
    std::vector<zel::clsid_t> ids(std::begin(kDirectCreationIds), std::end(kDirectCreationIds));
    ids.push_back(kUnknownId);
    ids.push_back(0);
    for (const zel::clsid_t id : ids) {
        SCOPED_TRACE(id);
        // Starts as a non-null address that is not dereferenced, so the null seen afterwards must
        // have been written by the export.
        auto* factory = reinterpret_cast<zel::IObjectFactory*>(&host);
        EXPECT_EQ(s_getFactory(host.Locator(), id, &factory), zel::eNotImplemented);
        EXPECT_EQ(factory, nullptr);
    }
    // Refused lookups must leave nothing alive that would keep the module from being unloaded.
    EXPECT_EQ(s_canUnload(), zel::sOk);
}

TEST_F(Exports, CreationOfIdsItDoesNotServeIsClassNotFoundWithOutUntouched) {
    std::vector<zel::clsid_t> ids(std::begin(kFactoryIds), std::end(kFactoryIds));
    ids.push_back(kUnknownId);
    for (const zel::clsid_t id : ids) {
        SCOPED_TRACE(id);
        // Unlike the factory lookup, a refusal here must not write to the out pointer; the
        // sentinel would reveal even a null.
        auto* sentinel = reinterpret_cast<zel::IObject*>(&host);
        zel::IObject* object = sentinel;
        EXPECT_EQ(s_create(id, &parameters, &object), zel::eClassNotFound);
        EXPECT_EQ(object, sentinel);
    }
    EXPECT_EQ(s_canUnload(), zel::sOk);
}

TEST_F(Exports, NullOutPointersAreInvalidArguments) {
    // Both calls use an id that the export serves, so the null out pointer is the only thing wrong
    // with them.
    EXPECT_EQ(s_getFactory(host.Locator(), kFactoryIds[0], nullptr), zel::eInvalidArgument);
    EXPECT_EQ(s_create(kDirectCreationIds[0], &parameters, nullptr), zel::eInvalidArgument);
    EXPECT_EQ(s_canUnload(), zel::sOk);
}

TEST_F(Exports, ProbeIdEndsTheProcess) {
    // In this style the child process runs the test binary anew instead of continuing from a bare
    // fork, so it loads the library itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            zel::IObjectFactory* factory = nullptr;
            s_getFactory(host.Locator(), kProbeId, &factory);
        },
        "");
    EXPECT_DEATH(
        {
            zel::IObject* object = nullptr;
            s_create(kProbeId, &parameters, &object);
        },
        "");
}

#if !defined(_WIN32)
// The defined global symbols of the library's dynamic symbol table.
std::set<std::string> DynamicExports(const char* path) {
    // Opening at the end makes tellg return the file size for the buffer.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    std::vector<char> image(static_cast<std::size_t>(file.tellg()));
    file.seekg(0);
    file.read(image.data(), static_cast<std::streamsize>(image.size()));
    std::set<std::string> names;
    // A file that is too short or lacks the ELF magic gives an empty set, which fails the
    // comparison in the test.
    if (image.size() < sizeof(ElfW(Ehdr))) return names;
    ElfW(Ehdr) header;
    std::memcpy(&header, image.data(), sizeof(header));
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return names;
    std::vector<ElfW(Shdr)> sections(header.e_shnum);
    std::memcpy(sections.data(), image.data() + header.e_shoff, header.e_shnum * sizeof(ElfW(Shdr)));
    for (const ElfW(Shdr) & section : sections) {
        if (section.sh_type != SHT_DYNSYM) continue;
        // For a dynamic symbol section, sh_link is the index of the section with its names, and
        // st_name is an offset into that.
        const char* strings = image.data() + sections[section.sh_link].sh_offset;
        for (std::size_t i = 0; i < section.sh_size / sizeof(ElfW(Sym)); ++i) {
            ElfW(Sym) symbol;
            // Copied, not cast in place, because a file offset does not guarantee the alignment
            // the struct needs.
            std::memcpy(&symbol, image.data() + section.sh_offset + i * sizeof(symbol), sizeof(symbol));
            // The binding is the upper four bits of st_info: 0x12 gives 1, which is STB_GLOBAL.
            // The 32-bit format packs the field the same way, so the macro fits both.
            const auto binding = ELF64_ST_BIND(symbol.st_info);
            // Undefined entries are imports. Weak definitions are kept because other modules can
            // bind to them as well.
            if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
            names.insert(strings + symbol.st_name);
        }
    }
    return names;
}
#endif

TEST(ExportTable, ExactlyTheThreeEntryPoints) {
    // Comparing whole sets catches a symbol that leaks out as well as an entry point that is gone.
    EXPECT_EQ(DynamicExports(VQ_LIBRARY_PATH),
              (std::set<std::string>{"zelCanUnloadModule", "zelCreateObject", "zelGetObjectFactory"}));
}

} // namespace
