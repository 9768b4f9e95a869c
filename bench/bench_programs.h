// The benchmark programs of vq_bench, one per group of figures; each returns the process exit code.
#pragma once

namespace vq::bench {

int RunMicro(int argc, char** argv);
int RunStorage(int argc, char** argv);
int RunStop(int argc, char** argv);
int RunDownload(int argc, char** argv);
int RunProgress(int argc, char** argv);
// The host's WinHTTP engine under Wine against the curl command line (needs the Windows build).
int RunWinHttp(int argc, char** argv);
// The child process of RunDownload: one download through the library, timed from the inside.
int RunDownloadChild(int argc, char** argv);
// The loopback server on its own: prints its port, serves until standard input closes.
int RunServe(int argc, char** argv);

} // namespace vq::bench
