// Writer killed by the store crash test: opens the store file (SQLite, or the document store with
// --document), continues from the round it holds, and after each completed Flush writes the round
// number (4 bytes) to stdout.
#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <string>

#include "host/store_crash_child/store_crash_rounds.h"

int main(int argc, char** argv) {
    const bool document = argc == 3 && std::string(argv[1]) == "--document";
    if (argc != 2 && !document) {
        std::fprintf(stderr, "usage: store_crash_child [--document] <store file>\n");
        return 2;
    }
    zel::ComPtr<vq::host::PersistentDataStore> store;
    const char* const file = argv[argc - 1];
    if ((document ? vq::host::OpenDocumentStore(file, {}, &store)
                  : vq::host::OpenFileStore(file, {}, &store)) != zel::sOk)
        return 3;

    std::uint32_t round = 0;
    {
        zel::ComPtr<zel::IPersistentStorage> root;
        if (store->GetStorage(store_crash::kServices[0], root.Ref()) != zel::sOk) return 3;
        zel::storage::TypedValue holder = zel::storage::ByRef(zel::storage::kTypeUInt32, &round);
        if (const zel::result_t r = root->GetValue(store_crash::kRoundName, &holder, 0);
            r != zel::sOk && r != zel::eNotFound)
            return 3;
    }
    for (;;) {
        ++round;
        if (store_crash::RoundWriter(round).Write(store.Get()) != zel::sOk) return 4;
        if (store->Flush() != zel::sOk) return 5;
#if defined(_WIN32)
        DWORD wrote = 0;
        if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), &round, sizeof(round), &wrote, nullptr) ||
            wrote != sizeof(round))
            return 6;
#else
        if (::write(STDOUT_FILENO, &round, sizeof(round)) != static_cast<ssize_t>(sizeof(round))) return 6;
#endif
    }
}
