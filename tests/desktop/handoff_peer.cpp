// SPDX-License-Identifier: GPL-3.0-or-later
// Test helper: a stand-in for a running copy. Builds a hidden window with a
// Play button and a frame holding an input box, registers them as the main
// window does, records the window in the per-user store and runs its loop.
// It reports on stdout, one line each: "ready <handle>", "click <box text>"
// when the button is pressed, "shown" when the window becomes visible, and
// answers "text" and "visible" read from stdin; "quit" (or end of input)
// ends it.
#include "shell/ui/controlhandles.h"
#include "base/windowrecord.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

namespace {

void Say(const QString &line)
{
    std::fputs((line + u'\n').toUtf8().constData(), stdout);
    std::fflush(stdout);
}

class ShowWatcher : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            Say(QStringLiteral("shown"));
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.resize(400, 100);
    auto *button = new QPushButton(QStringLiteral(u"播放"), &window);
    auto *frame = new QFrame(&window);
    frame->setGeometry(0, 40, 300, 30);
    auto *edit = new QLineEdit(frame);
    edit->setText(QStringLiteral("old text"));

    const tnw_handle win = tarnview::RegisterMainWindow(&window);
    const tnw_handle buttonHandle = tarnview::RegisterButton(button, win);
    const tnw_handle frameHandle = tarnview::RegisterContainer(frame, win);
    const tnw_handle editHandle = tarnview::RegisterLineEdit(edit, frameHandle);
    if (!win || !buttonHandle || !frameHandle || !editHandle) {
        Say(QStringLiteral("error"));
        return 1;
    }
    tarnview::WriteFrmHwnd(win);

    ShowWatcher watcher;
    window.installEventFilter(&watcher);
    QObject::connect(button, &QPushButton::clicked, [edit] { Say(u"click "_qs + edit->text()); });

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer - 1);
        if (n <= 0) {
            input.setEnabled(false);
            app.quit();
            return;
        }
        const QByteArrayList commands = QByteArray(buffer, n).split('\n');
        for (const QByteArray &command : commands) {
            if (command == "text")
                Say(u"text "_qs + edit->text());
            else if (command == "visible")
                Say(window.isVisible() ? u"visible 1"_qs : u"visible 0"_qs);
            else if (command == "quit")
                app.quit();
        }
    });

    Say(u"ready "_qs + QString::number(win));
    return app.exec();
}
