// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/ui/controlhandles.h"

#include "base/logging.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QThread>
#include <QWidget>

#include <functional>

namespace tarnview {

namespace {

// Watches the layer's listening socket and serves it when it is readable.
// The layer keeps one listen callback per process, so there is one server,
// made by ensureServer() and owned by the application object.
class WindowMessageServer : public QObject {
public:
    explicit WindowMessageServer(QObject *parent) : QObject(parent)
    {
        s_callbackOwner = this;
        tnw_set_listen_callback(&WindowMessageServer::onListenChanged, this);
        watch(tnw_listen_fd());
    }

    ~WindowMessageServer() override
    {
        // Only the server the layer calls may take the callback away.
        if (s_callbackOwner == this) {
            tnw_set_listen_callback(nullptr, nullptr);
            s_callbackOwner = nullptr;
        }
    }

private:
    static void onListenChanged(void *ctx, int fd)
    {
        auto *self = static_cast<WindowMessageServer *>(ctx);
        // The layer tells us from the thread that registered or unregistered;
        // the notifier belongs to our thread.
        QMetaObject::invokeMethod(self, [self, fd] { self->watch(fd); },
                                  QThread::currentThread() == self->thread() ? Qt::DirectConnection
                                                                              : Qt::BlockingQueuedConnection);
    }

    void watch(int fd)
    {
        if (m_notifier && m_notifier->socket() == fd)
            return;
        delete m_notifier;
        m_notifier = nullptr;
        if (fd < 0)
            return;
        m_notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [] { tnw_dispatch(); });
    }

    static inline WindowMessageServer *s_callbackOwner = nullptr;
    QSocketNotifier *m_notifier = nullptr;
};

QPointer<WindowMessageServer> g_server;

void ensureServer()
{
    if (!g_server && QCoreApplication::instance())
        g_server = new WindowMessageServer(QCoreApplication::instance());
}

// Runs `fn` on the widget's thread. A send from another thread of this
// process arrives on that thread; widgets may only be touched on their own.
void onWidgetThread(QObject *target, const std::function<void()> &fn)
{
    if (QThread::currentThread() == target->thread())
        fn();
    else
        QMetaObject::invokeMethod(target, fn, Qt::BlockingQueuedConnection);
}

template <typename W>
struct ControlContext {
    QPointer<W> widget;
};

template <typename W>
tnw_handle registerWidget(W *widget, const char *className, tnw_handle parent, const tnw_handlers &handlers)
{
    if (!widget)
        return 0;
    ensureServer();
    auto *ctx = new ControlContext<W>{widget};
    tnw_handle handle = tnw_register(className, parent, &handlers, ctx);
    if (!handle) {
        delete ctx;
        return 0;
    }
    QObject::connect(widget, &QObject::destroyed, [handle, ctx] {
        tnw_unregister(handle);
        delete ctx;
    });
    return handle;
}

// Windows selection semantics: end -1 means the end of the text, start -1
// removes the selection; positions are clamped to the text.
void setSelection(QLineEdit *edit, int32_t start, int32_t end)
{
    const int length = static_cast<int>(edit->text().size());
    if (start == -1) {
        edit->deselect();
        return;
    }
    auto clamp = [length](int32_t v) { return v < 0 || v > length ? length : static_cast<int>(v); };
    int from = clamp(start);
    int to = clamp(end);
    if (from == 0 && to == length) {
        edit->selectAll();
        return;
    }
    // setSelection puts the cursor at the second end, as the anchor stays at `from`.
    edit->setSelection(from, to - from);
}

void replaceSelection(QLineEdit *edit, bool canUndo, const QString &text)
{
    if (canUndo) {
        // insert() replaces the selected text as one edit on the undo stack,
        // so a single undo brings back what was there before.
        edit->insert(text);
        return;
    }
    QString current = edit->text();
    int from = edit->hasSelectedText() ? static_cast<int>(edit->selectionStart()) : edit->cursorPosition();
    int count = edit->hasSelectedText() ? static_cast<int>(edit->selectedText().size()) : 0;
    current.replace(from, count, text);
    edit->setText(current); // drops the undo history: this change cannot be undone
    edit->setCursorPosition(from + static_cast<int>(text.size()));
}

void showWindow(QWidget *window, int32_t command)
{
    switch (command) {
    case 0: // hide
        window->hide();
        break;
    case 5: // show as it is: a minimised window stays minimised, unless it stands for a hidden one
        if (window->property(kMinimisedForHidden).toBool()) {
            window->showNormal();
            window->raise();
            window->activateWindow();
            break;
        }
        window->setVisible(true);
        if (!(window->windowState() & Qt::WindowMinimized)) {
            window->raise();
            window->activateWindow();
        }
        break;
    case 1: // normal
    case 9: // restore
        window->showNormal();
        window->raise();
        window->activateWindow();
        break;
    case 2: // minimised
    case 6:
        window->showMinimized();
        break;
    case 3: // maximised
        window->showMaximized();
        break;
    default:
        break;
    }
}

} // namespace

QString MessageLayerProblem()
{
    char detail[512] = {};
    const int problem = tnw_listen_error(detail, int(sizeof detail));
    if (problem == TNW_LISTEN_OK)
        return {};
    qCWarning(lcShell) << "window messages cannot reach this process:" << detail;
    const QString cause = problem == TNW_LISTEN_UNSAFE_FOLDER
        ? QStringLiteral(u"存放窗口通信文件的文件夹不安全（属于其他用户、是链接或文件，或可被他人改动），程序没有使用它。")
        : QStringLiteral(u"系统拒绝创建窗口通信所需的文件夹或端口。");
    return QStringLiteral(u"窗口通信无法建立：") + cause
        + QStringLiteral(u"\n本窗口可以正常使用，但之后从文件管理器打开的种子无法交给本窗口播放。\n详细信息：")
        + QString::fromUtf8(detail);
}

tnw_handle RegisterLineEdit(QLineEdit *edit, tnw_handle parent)
{
    tnw_handlers h{};
    h.set_sel = [](void *ctx, int32_t start, int32_t end) {
        auto *c = static_cast<ControlContext<QLineEdit> *>(ctx);
        if (QLineEdit *e = c->widget)
            onWidgetThread(e, [e, start, end] { setSelection(e, start, end); });
    };
    h.replace_sel = [](void *ctx, int32_t canUndo, const char *utf8) {
        auto *c = static_cast<ControlContext<QLineEdit> *>(ctx);
        QString text = QString::fromUtf8(utf8);
        if (QLineEdit *e = c->widget)
            onWidgetThread(e, [e, canUndo, text] { replaceSelection(e, canUndo != 0, text); });
    };
    return registerWidget(edit, kTextBoxClass, parent, h);
}

tnw_handle RegisterButton(QPushButton *button, tnw_handle parent)
{
    tnw_handlers h{};
    h.click = [](void *ctx) {
        auto *c = static_cast<ControlContext<QPushButton> *>(ctx);
        if (QPushButton *b = c->widget)
            onWidgetThread(b, [b] {
                if (b->isEnabled())
                    b->click();
            });
    };
    return registerWidget(button, kCommandButtonClass, parent, h);
}

tnw_handle RegisterContainer(QWidget *container, tnw_handle parent)
{
    return registerWidget(container, kPictureBoxClass, parent, tnw_handlers{});
}

tnw_handle RegisterMainWindow(QWidget *window)
{
    tnw_handlers h{};
    h.show = [](void *ctx, int32_t command) {
        auto *c = static_cast<ControlContext<QWidget> *>(ctx);
        if (QWidget *w = c->widget)
            onWidgetThread(w, [w, command] { showWindow(w, command); });
    };
    return registerWidget(window, kMainWindowClass, 0, h);
}

} // namespace tarnview
