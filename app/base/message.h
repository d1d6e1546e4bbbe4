// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace tarnview {

// Message-box styles as the program's texts name them: buttons + icon + default.
enum MsgStyle : int {
    MsgOkOnly = 0,
    MsgOkCancel = 1,
    MsgAbortRetryIgnore = 2,
    MsgYesNoCancel = 3,
    MsgYesNo = 4,
    MsgRetryCancel = 5,
    MsgCancelTryContinue = 6,
    MsgCritical = 16,
    MsgQuestion = 32,
    MsgExclamation = 48,
    MsgInformation = 64,
};

// Answers of a message box.
enum MsgResult : int {
    MsgOk = 1,
    MsgCancel = 2,
    MsgAbort = 3,
    MsgRetry = 4,
    MsgIgnore = 5,
    MsgYes = 6,
    MsgNo = 7,
    MsgTryAgain = 10,
    MsgContinue = 11,
};

struct MessageRequest {
    QString text;
    QString title;
    int style = MsgOkOnly;
};

} // namespace tarnview
