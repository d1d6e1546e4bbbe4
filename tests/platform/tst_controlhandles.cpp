// SPDX-License-Identifier: GPL-3.0-or-later
// Qt widgets behind window handles: what each message does to a line edit,
// a push button and a main window, and the server that feeds posts to them.
#include "shell/ui/controlhandles.h"

#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace tarnview;

// Each test registers widgets, works on them through their handles and checks the widgets
// themselves. tnw_send has taken effect when it returns, while tnw_post needs the event loop to
// run first.
class TestControlHandles : public QObject {
    Q_OBJECT
private slots:
    void selection_data();
    void selection();
    void replaceIsOneUndoableEdit_data();
    void replaceIsOneUndoableEdit();
    void replaceWithoutUndo();
    void clickOnlyWhileEnabled();
    void postedClickComesFromEventLoop();
    void showKeepsMinimisedWindowMinimised();
    void showRestoresWindowMinimisedForHidden();
    void classesAndParents();
    void destroyedWidgetIsUnregistered();
    void serverFollowsSocket();
};

// The pair works like a Windows edit control's selection: an end of -1 means the end of the text,
// a start of -1 clears the selection, and the order of the two does not matter.
void TestControlHandles::selection_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    QTest::addColumn<QString>("selected");

    // Box text is "abcdef".
    QTest::newRow("0,-1 selects all") << 0 << -1 << QStringLiteral("abcdef");
    QTest::newRow("range") << 1 << 4 << QStringLiteral("bcd");
    QTest::newRow("reversed range") << 4 << 1 << QStringLiteral("bcd");
    QTest::newRow("to the end") << 2 << -1 << QStringLiteral("cdef");
    QTest::newRow("past the end is clamped") << 3 << 100 << QStringLiteral("def");
    QTest::newRow("-1 start removes the selection") << -1 << 0 << QString();
    QTest::newRow("empty range") << 2 << 2 << QString();
}

void TestControlHandles::selection()
{
    QFETCH(int, start);
    QFETCH(int, end);
    QFETCH(QString, selected);

    QLineEdit box(QStringLiteral("abcdef"));
    // Starts with "ab" selected, so the rows that expect no selection prove that the message
    // removed it.
    box.setSelection(0, 2);
    tnw_handle h = RegisterLineEdit(&box, 0);
    QVERIFY(h > 0);
    // The constants are cast because QCOMPARE needs both sides to have the same type.
    QCOMPARE(tnw_send(h, TNW_SETSEL, start, end, nullptr, 0), int(TNW_OK));
    QCOMPARE(box.selectedText(), selected);
}

// A message from outside changes the text whatever the user may do in the box, so all three states
// expect the same result.
void TestControlHandles::replaceIsOneUndoableEdit_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("readOnly");
    QTest::newRow("normal box") << true << false;
    QTest::newRow("disabled box") << false << false;
    QTest::newRow("read-only box") << true << true;
}

void TestControlHandles::replaceIsOneUndoableEdit()
{
    QFETCH(bool, enabled);
    QFETCH(bool, readOnly);

    QLineEdit box;
    box.setText(QStringLiteral(u"请输入链接"));
    box.setEnabled(enabled);
    box.setReadOnly(readOnly);
    tnw_handle h = RegisterLineEdit(&box, 0);
    const QString hash = QStringLiteral("AABBCCDDEEFF00112233445566778899AABBCCDD");

    QCOMPARE(tnw_send(h, TNW_SETSEL, 0, -1, nullptr, 0), int(TNW_OK));
    // The first parameter, 1, asks for an edit that can be undone; replaceWithoutUndo passes 0.
    QCOMPARE(tnw_send(h, TNW_REPLACESEL, 1, 0, hash.toUtf8().constData(), 0), int(TNW_OK));
    QCOMPARE(box.text(), hash);
    // A read-only box offers no undo to its user; the edit is still on its stack.
    box.setReadOnly(false);
    // QLineEdit reports no undo while it is read-only, which is why the flag is lifted around this
    // check.
    QVERIFY(box.isUndoAvailable());
    box.setReadOnly(readOnly);
    box.setReadOnly(false);
    box.undo(); // one step back, all of the old text
    QCOMPARE(box.text(), QStringLiteral(u"请输入链接"));
    box.setReadOnly(readOnly);

    // Replacing a part keeps the rest; an empty text deletes the selection.
    QCOMPARE(tnw_send(h, TNW_SETSEL, 3, 5, nullptr, 0), int(TNW_OK));
    // Positions 3 to 5 are the last two of the five characters, so the first three stay in front
    // of "URL".
    QCOMPARE(tnw_send(h, TNW_REPLACESEL, 1, 0, "URL", 0), int(TNW_OK));
    QCOMPARE(box.text(), QStringLiteral(u"请输入URL"));
    QCOMPARE(tnw_send(h, TNW_SETSEL, 0, -1, nullptr, 0), int(TNW_OK));
    QCOMPARE(tnw_send(h, TNW_REPLACESEL, 1, 0, "", 0), int(TNW_OK));
    QCOMPARE(box.text(), QString());
    box.setReadOnly(false);
    // Brings back the text from before the deletion alone, which shows that each replacement is
    // its own undo step.
    box.undo();
    QCOMPARE(box.text(), QStringLiteral(u"请输入URL"));
}

void TestControlHandles::replaceWithoutUndo()
{
    QLineEdit box(QStringLiteral("old"));
    tnw_handle h = RegisterLineEdit(&box, 0);
    QCOMPARE(tnw_send(h, TNW_SETSEL, 0, -1, nullptr, 0), int(TNW_OK));
    QCOMPARE(tnw_send(h, TNW_REPLACESEL, 0, 0, "new", 0), int(TNW_OK));
    QCOMPARE(box.text(), QStringLiteral("new"));
    // The earlier text cannot be brought back either, so this way of replacing leaves nothing at
    // all on the undo stack.
    QVERIFY(!box.isUndoAvailable());
    // Without a selection the text goes in at the cursor.
    box.setCursorPosition(1);
    QCOMPARE(tnw_send(h, TNW_REPLACESEL, 0, 0, "--", 0), int(TNW_OK));
    QCOMPARE(box.text(), QStringLiteral("n--ew"));
    // The cursor ends up behind the inserted text: position 1 plus two characters.
    QCOMPARE(box.cursorPosition(), 3);
}

void TestControlHandles::clickOnlyWhileEnabled()
{
    QPushButton button;
    QSignalSpy clicked(&button, &QPushButton::clicked);
    tnw_handle h = RegisterButton(&button, 0);
    QCOMPARE(tnw_send(h, TNW_CLICK, 0, 0, nullptr, 0), int(TNW_OK));
    QCOMPARE(clicked.size(), 1);
    button.setEnabled(false);
    // The message still returns TNW_OK for a disabled button. That value says the message was
    // delivered, not that a click took place.
    QCOMPARE(tnw_send(h, TNW_CLICK, 0, 0, nullptr, 0), int(TNW_OK));
    QCOMPARE(clicked.size(), 1);
}

void TestControlHandles::postedClickComesFromEventLoop()
{
    QPushButton button;
    QSignalSpy clicked(&button, &QPushButton::clicked);
    tnw_handle h = RegisterButton(&button, 0);
    QCOMPARE(tnw_post(h, TNW_CLICK, 0, 0, nullptr), int(TNW_OK));
    // Posting only queues the message. A click already counted here would mean the handler ran
    // inside the call.
    QCOMPARE(clicked.size(), 0);
    QTRY_COMPARE(clicked.size(), 1); // the server handles it from the event loop
}

void TestControlHandles::showKeepsMinimisedWindowMinimised()
{
    QWidget window;
    tnw_handle h = RegisterMainWindow(&window);
    QVERIFY(!window.isVisible());
    QCOMPARE(tnw_show(h, TNW_SW_SHOW), int(TNW_OK));
    QVERIFY(window.isVisible());

    window.setWindowState(Qt::WindowMinimized);
    // Hidden while minimised, without the kMinimisedForHidden property. Showing the window must
    // then make it visible again but leave it minimised.
    window.hide();
    QCOMPARE(tnw_show(h, TNW_SW_SHOW), int(TNW_OK));
    QVERIFY(window.isVisible());
    QVERIFY(window.windowState() & Qt::WindowMinimized);

    // A command of 0 hides the window.
    QCOMPARE(tnw_show(h, 0), int(TNW_OK));
    QVERIFY(!window.isVisible());
}

void TestControlHandles::showRestoresWindowMinimisedForHidden()
{
    QWidget window;
    tnw_handle h = RegisterMainWindow(&window);
    // The property marks a window that was minimised only as part of hiding it. With it set, the
    // same show command also restores the window, unlike in the test before.
    window.setProperty(kMinimisedForHidden, true);
    window.showMinimized();
    QCOMPARE(tnw_show(h, TNW_SW_SHOW), int(TNW_OK));
    QVERIFY(window.isVisible());
    QVERIFY(!(window.windowState() & Qt::WindowMinimized));
}

void TestControlHandles::classesAndParents()
{
    QWidget window;
    auto *picture = new QFrame(&window);
    auto *box = new QLineEdit(picture);
    auto *button = new QPushButton(&window);
    tnw_handle w = RegisterMainWindow(&window);
    tnw_handle p = RegisterContainer(picture, w);
    tnw_handle b = RegisterLineEdit(box, p);
    tnw_handle c = RegisterButton(button, w);
    QCOMPARE(tnw_find_child(w, kCommandButtonClass), c);
    QCOMPARE(tnw_find_child(w, kPictureBoxClass), p);
    // The text box is looked up under the picture box, the parent it was registered with.
    QCOMPARE(tnw_find_child(p, kTextBoxClass), b);
    QCOMPARE(tnw_send(p, TNW_CLICK, 0, 0, nullptr, 0), int(TNW_OK)); // containers ignore messages
    // A null widget gets no registration, and 0 is the value that stands for no handle.
    QCOMPARE(RegisterLineEdit(nullptr, 0), 0);
}

void TestControlHandles::destroyedWidgetIsUnregistered()
{
    QWidget window;
    auto *box = new QLineEdit(&window);
    tnw_handle w = RegisterMainWindow(&window);
    tnw_handle b = RegisterLineEdit(box, w);
    QCOMPARE(tnw_find_child(w, kTextBoxClass), b);
    delete box;
    QCOMPARE(tnw_find_child(w, kTextBoxClass), 0);
    // The old handle is now unknown, so a late message gets an error code instead of reaching the
    // deleted widget.
    QCOMPARE(tnw_send(b, TNW_SETSEL, 0, -1, nullptr, 0), int(TNW_NOT_FOUND));
}

void TestControlHandles::serverFollowsSocket()
{
    // The socket closes with the last control and a new one opens with the
    // next; posts must keep arriving.
    for (int round = 0; round < 3; ++round) {
        // Holds only while no control is registered, so it also checks that the widgets of the
        // earlier tests and of the previous round are gone.
        QCOMPARE(tnw_listen_fd(), -1);
        // Declared inside the loop so that it is destroyed at the end of each round, which
        // unregisters the only control and closes the socket.
        QPushButton button;
        QSignalSpy clicked(&button, &QPushButton::clicked);
        tnw_handle h = RegisterButton(&button, 0);
        QVERIFY(tnw_listen_fd() >= 0);
        QCOMPARE(tnw_post(h, TNW_CLICK, 0, 0, nullptr), int(TNW_OK));
        QTRY_COMPARE(clicked.size(), 1);
    }
}

// Widgets need a full QApplication, so this main is used and not the one without a GUI.
QTEST_MAIN(TestControlHandles)
#include "tst_controlhandles.moc"
