// Load-time entry of vq.dll. POSIX needs none.
#if defined(_WIN32)

extern "C" __declspec(dllimport) int __stdcall DisableThreadLibraryCalls(void* module);

// The library keeps no per-thread state, so thread attach and detach notices are turned off.
extern "C" int __stdcall DllMain(void* module, unsigned long reason, void* /*reserved*/) {
    constexpr unsigned long kProcessAttach = 1;
    if (reason == kProcessAttach) DisableThreadLibraryCalls(module);
    return 1;
}

#endif
