// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QTest>

// Waits until `expr` has held once, like QTRY_VERIFY2_WITH_TIMEOUT.
//
// QTRY_* looks at its condition again after its loop saw it hold (and its final QVERIFY once
// more); when the condition does not hold at that second look it fails at once with "the
// requested timeout was too short", however little of the timeout was used. A condition read
// from live state that can drop back for a moment (the browser's page list while the program
// swaps one page for the next, a value read from a page that is being replaced) must therefore
// be kept once it held: these waits are for "it happened", which a later look cannot undo.
#define TRY_HELD2_WITH_TIMEOUT(expr, message, timeout)                                                  \
    do {                                                                                                \
        bool tryHeldSeen = false;                                                                       \
        QTRY_VERIFY2_WITH_TIMEOUT(tryHeldSeen || (tryHeldSeen = static_cast<bool>(expr)), message, timeout); \
    } while (false)

#define TRY_HELD_WITH_TIMEOUT(expr, timeout) TRY_HELD2_WITH_TIMEOUT(expr, #expr, timeout)
