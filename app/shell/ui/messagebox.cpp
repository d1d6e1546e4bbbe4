// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/ui/messagebox.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <vector>

namespace tarnview {
namespace {

// Turns a packed style number into a modal Qt message box and returns the pressed button's code.
// Separate bit groups of the style pick the button set, the icon and the default button. One
// handler slot, created on first use, is shared by the setter and the display function; a filled
// slot answers the request before any box is built.
MessageHandler &handlerSlot()
{
    static MessageHandler handler;
    return handler;
}

struct ButtonSpec {
    const char16_t *text;
    int result;
    QMessageBox::ButtonRole role;
};

// Only the low three bits choose the set, and an unlisted value falls back to a lone OK button.
// The order of entries matters: the default button is picked by position, and a clicked button is
// matched to its result by the same index.
std::vector<ButtonSpec> buttonsFor(int style)
{
    switch (style & 0x7) {
    case MsgOkCancel:
        return {{u"确定", MsgOk, QMessageBox::AcceptRole}, {u"取消", MsgCancel, QMessageBox::RejectRole}};
    case MsgAbortRetryIgnore:
        return {{u"中止", MsgAbort, QMessageBox::RejectRole},
                {u"重试", MsgRetry, QMessageBox::AcceptRole},
                {u"忽略", MsgIgnore, QMessageBox::AcceptRole}};
    case MsgYesNoCancel:
        return {{u"是", MsgYes, QMessageBox::YesRole},
                {u"否", MsgNo, QMessageBox::NoRole},
                {u"取消", MsgCancel, QMessageBox::RejectRole}};
    case MsgYesNo:
        return {{u"是", MsgYes, QMessageBox::YesRole}, {u"否", MsgNo, QMessageBox::NoRole}};
    case MsgRetryCancel:
        return {{u"重试", MsgRetry, QMessageBox::AcceptRole}, {u"取消", MsgCancel, QMessageBox::RejectRole}};
    case MsgCancelTryContinue:
        return {{u"取消", MsgCancel, QMessageBox::RejectRole},
                {u"重试", MsgTryAgain, QMessageBox::AcceptRole},
                {u"继续", MsgContinue, QMessageBox::AcceptRole}};
    default:
        return {{u"确定", MsgOk, QMessageBox::AcceptRole}};
    }
}

QMessageBox::Icon iconFor(int style)
{
    switch (style & 0x70) {
    case MsgCritical: return QMessageBox::Critical;
    case MsgQuestion: return QMessageBox::Question;
    case MsgExclamation: return QMessageBox::Warning;
    case MsgInformation: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
    }
}

} // namespace

void SetMessageHandler(MessageHandler handler)
{
    handlerSlot() = std::move(handler);
}

int ShowMessage(QWidget *parent, const QString &text, const QString &title, int style)
{
    if (handlerSlot())
        return handlerSlot()(MessageRequest{text, title, style});

    QMessageBox box(iconFor(style), title, text, QMessageBox::NoButton, parent);
    const std::vector<ButtonSpec> specs = buttonsFor(style);
    std::vector<QPushButton *> buttons;
    for (const ButtonSpec &spec : specs)
        buttons.push_back(box.addButton(QString::fromUtf16(spec.text), spec.role));
    // Bits 8 and 9 hold a zero-based position: a style with 0x100 set gives 1, the second button.
    // An index past the set, such as 2 with two buttons, leaves the choice of default to Qt.
    const size_t defaultIndex = static_cast<size_t>((style >> 8) & 0x3);
    if (defaultIndex < buttons.size())
        box.setDefaultButton(buttons[defaultIndex]);
    box.setWindowFlag(Qt::WindowStaysOnTopHint, parent == nullptr);
    box.exec();

    QAbstractButton *clicked = box.clickedButton();
    for (size_t i = 0; i < buttons.size(); ++i) {
        if (buttons[i] == clicked)
            return specs[i].result;
    }
    // Closed with Escape or the close box: the cancel answer where there is one.
    for (const ButtonSpec &spec : specs) {
        if (spec.result == MsgCancel || spec.result == MsgNo)
            return spec.result;
    }
    // Reached by sets with neither Cancel nor No: OK alone yields MsgOk, and abort/retry/ignore
    // yields MsgAbort, the first entry.
    return specs.front().result;
}

} // namespace tarnview
