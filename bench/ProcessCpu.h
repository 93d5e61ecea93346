// CPU time of another process, for the load generators (wsload, h2wsload) that report what
// the server under load spent: read from /proc, so Linux only.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace bench {

// CPU (user + system) of one process in seconds, from /proc/<pid>/stat; -1 when unreadable.
inline double processCpuSeconds(int pid) {
    if (pid <= 0)
        return -1;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE* file = fopen(path, "r");
    if (!file)
        return -1;
    char text[1024];
    const size_t length = fread(text, 1, sizeof(text) - 1, file);
    fclose(file);
    text[length] = 0;
    // The command name may contain anything up to the last ')'; fields count from there.
    const char* p = strrchr(text, ')');
    if (!p)
        return -1;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

} // namespace bench
