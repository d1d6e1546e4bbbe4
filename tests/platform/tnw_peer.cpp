// SPDX-License-Identifier: GPL-3.0-or-later
// A second process for the window-message tests: a small main window with a
// picture box holding a text box, and a command button, all registered.
// Prints "ready <main> <picture> <box> <button>", then obeys one command per
// line on stdin and reports on stdout.
#include "shell/ui/controlhandles.h"

#include <QApplication>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QVBoxLayout>

#include <cstdio>
#include <unistd.h>

namespace {
// Flushes after each line, because output to a pipe is otherwise held back until a buffer fills
// and the process waiting for the reply would hang.
void say(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    auto *picture = new QFrame(&window);
    auto *box = new QLineEdit(picture);
    auto *button = new QPushButton(QStringLiteral("Play"), &window);
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(picture);
    layout->addWidget(button);
    box->setText(QStringLiteral("before"));
    window.show();

    // The main window is registered first and the picture box before its text box, as each child
    // is registered with its parent's handle.
    const tnw_handle mainHandle = tarnview::RegisterMainWindow(&window);
    const tnw_handle pictureHandle = tarnview::RegisterContainer(picture, mainHandle);
    const tnw_handle boxHandle = tarnview::RegisterLineEdit(box, pictureHandle);
    const tnw_handle buttonHandle = tarnview::RegisterButton(button, mainHandle);
    // The report carries the box's text at the moment of the click, so the reader sees whether a
    // text sent before it had already arrived.
    QObject::connect(button, &QPushButton::clicked, [box] { say("clicked " + box->text().toUtf8()); });

    QByteArray pending;
    // Commands are read from the event loop, so the process goes on handling window messages
    // between them.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[512];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        // Zero means the other side has closed the pipe and a negative value is an error. Both end
        // the process, so it does not outlive the one that drives it.
        if (n <= 0) {
            app.quit();
            return;
        }
        pending.append(buf, n);
        qsizetype eol;
        // One read may bring several commands or only part of one. Complete lines are carried out
        // in order and the rest stays in pending for the next read.
        while ((eol = pending.indexOf('\n')) >= 0) {
            const QByteArray cmd = pending.left(eol);
            pending.remove(0, eol + 1);
            if (cmd == "text")
                say("text " + box->text().toUtf8());
            else if (cmd == "undo") {
                box->undo();
                say("ok");
            } else if (cmd == "disable" || cmd == "enable") {
                button->setEnabled(cmd == "enable");
                say("ok");
            } else if (cmd == "hide") {
                window.hide();
                say("ok");
            } else if (cmd == "minimize") {
                // Adds the minimised flag to the current state, so that a maximised window, for
                // example, keeps that flag as well.
                window.setWindowState(window.windowState() | Qt::WindowMinimized);
                say("ok");
            } else if (cmd == "state") {
                say("state visible=" + QByteArray::number(window.isVisible()) +
                    " minimized=" + QByteArray::number(bool(window.windowState() & Qt::WindowMinimized)));
            } else if (cmd == "quit") {
                app.quit();
            }
        }
    });

    // Printed last, when all four handles are valid and the commands are connected, so a reader
    // may start as soon as it sees this line.
    say("ready " + QByteArray::number(mainHandle) + ' ' + QByteArray::number(pictureHandle) + ' ' +
        QByteArray::number(boxHandle) + ' ' + QByteArray::number(buttonHandle));
    return app.exec();
}
