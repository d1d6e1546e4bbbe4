// SPDX-License-Identifier: GPL-3.0-or-later
// Test helper: takes the instance lock at argv[1], prints "locked 1" or
// "locked 0" and then waits until it is killed (or its input closes).
#include "startup/instancelock.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    tarnview::InstanceLock lock(QString::fromLocal8Bit(argv[1]));
    std::printf("locked %d\n", lock.tryAcquire() ? 1 : 0);
    std::fflush(stdout);
    char buffer[64];
    while (std::fgets(buffer, sizeof buffer, stdin)) {
    }
    return 0;
}
