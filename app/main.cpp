// SPDX-License-Identifier: GPL-3.0-or-later
#include "startup/ui/tarnviewmain.h"

// Passes the command line to tarnview::Main, whose result becomes the exit status.
int main(int argc, char **argv)
{
    return tarnview::Main(argc, argv);
}
