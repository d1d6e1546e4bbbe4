// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/ui/aboutfrm.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QPixmap>
#include <QTest>
#include <QWindow>

using namespace tarnview;

// Checks the about box against its fixed design, then as it is really drawn, then as a window
// placed over its owner. The first test reads properties of a dialog that is never shown, so it
// needs no window system round trip. The other two show the dialog and wait until it is exposed,
// because drawn pixels and native window handles are of no use before that. Each test builds its
// own dialog, so they share no state and can run in any order.
class TestAboutFrm : public QObject {
    Q_OBJECT

private slots:
    void design();
    void labelsAreReadable();
    void shownOverOwner();
};

void TestAboutFrm::design()
{
    QWidget owner;
    QPixmap iconPixmap(32, 32);
    iconPixmap.fill(Qt::green);
    const QIcon icon(iconPixmap);
    owner.setWindowIcon(icon);

    AboutFrm dlg(&owner);
    QCOMPARE(dlg.windowTitle(), u"关于"_qs);
    // Copies of a QIcon share one cache key, so equal keys mean the dialog shows the owner's icon
    // and not a lookalike.
    QCOMPARE(dlg.windowIcon().cacheKey(), icon.cacheKey());
    const Qt::WindowFlags flags = dlg.windowFlags();
    QVERIFY(flags & Qt::WindowStaysOnTopHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QCOMPARE(dlg.minimumSize(), dlg.maximumSize()); // fixed border

    // Client 4845 x 1305 twips and Frame1 at 120,120, 4575 x 975; they are
    // wider only when a text needs it.
    QCOMPARE(dlg.minimumHeight(), 1305 / 15);
    QVERIFY(dlg.minimumWidth() >= 4845 / 15);
    QCOMPARE(dlg.Frame1()->pos(), QPoint(8, 8));
    QCOMPARE(dlg.Frame1()->height(), 975 / 15);
    QVERIFY(dlg.Frame1()->width() >= 4575 / 15);
    QVERIFY(dlg.rect().contains(dlg.Frame1()->geometry()));
    QCOMPARE(dlg.Frame1()->title(), QString());
    QVERIFY(dlg.findChildren<QAbstractButton *>().isEmpty()); // no button

    struct Expect {
        QLabel *label;
        QRect design; // twips / 15
        QColor colour;
        QString text;
    };
    const Expect expected[] = {
        {dlg.Label2(), QRect(32, 16, 132, 12), QColor(0x00, 0x00, 0xFF),
         u"https://tarnview.example.org"_qs},
        {dlg.Label3(), QRect(184, 16, 84, 12), QColor(0x00, 0x00, 0xFF),
         u"team@tarnview.example.org"_qs},
        {dlg.Label1(), QRect(24, 40, 264, 12), QColor(0xC0, 0x00, 0x00),
         u"© 2026 Tarnview 开发组"_qs},
    };
    for (const Expect &e : expected) {
        QCOMPARE(e.label->parentWidget(), dlg.Frame1());
        QCOMPARE(e.label->text(), e.text);
        QCOMPARE(e.label->palette().color(QPalette::WindowText), e.colour);
        // Vertical placement must match the design exactly. Horizontally a label may start further
        // right or be wider, as fonts differ in width, but it must stay inside the frame.
        QCOMPARE(e.label->y(), e.design.y());
        QCOMPARE(e.label->height(), e.design.height());
        QVERIFY(e.label->x() >= e.design.x());
        QVERIFY(e.label->width() >= e.design.width());
        QVERIFY(dlg.Frame1()->rect().contains(e.label->geometry()));
        // Plain text that reacts to nothing.
        QCOMPARE(e.label->textFormat(), Qt::PlainText);
        QCOMPARE(e.label->textInteractionFlags(), Qt::NoTextInteraction);
        QVERIFY(!e.label->openExternalLinks());
    }
    // These two labels keep their designed left edge; Label3 is the one that may shift right to
    // make room for Label2.
    QCOMPARE(dlg.Label2()->pos(), QPoint(32, 16));
    QCOMPARE(dlg.Label1()->pos(), QPoint(24, 40));
    QVERIFY(!dlg.Label2()->geometry().intersects(dlg.Label3()->geometry()));
}

void TestAboutFrm::labelsAreReadable()
{
    AboutFrm dlg;
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    for (QLabel *label : {dlg.Label1(), dlg.Label2(), dlg.Label3()}) {
        const QFontMetrics fm(label->font());
        // Height and width are checked against the font in use, so a substituted font that would
        // clip the text fails here.
        QVERIFY2(fm.height() <= label->height(), qPrintable(label->objectName()));
        QVERIFY2(fm.horizontalAdvance(label->text()) <= label->width(),
                 qPrintable(label->objectName()));
        QVERIFY2(label->fontInfo().pixelSize() >= 9, qPrintable(label->objectName()));

        // The text really is drawn in its colour inside the label.
        const QImage image = label->grab().toImage();
        const QColor colour = label->palette().color(QPalette::WindowText);
        int inked = 0;
        int rightmost = -1;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // Antialiasing blends the edges of glyphs with the background, so near matches
                // count as ink. For pure blue, a pixel of (30, 30, 225) is off by 90 and counts;
                // (50, 50, 205) is off by 150 and does not.
                if (qAbs(c.red() - colour.red()) + qAbs(c.green() - colour.green())
                        + qAbs(c.blue() - colour.blue())
                    < 120) {
                    ++inked;
                    rightmost = std::max(rightmost, x);
                }
            }
        }
        // More than 20 pixels rules out a few stray matches.
        QVERIFY2(inked > 20, qPrintable(label->objectName()));
        // The last glyph is there: ink reaches close to the text's end.
        QVERIFY2(rightmost >= fm.horizontalAdvance(label->text()) * 8 / 10,
                 qPrintable(label->objectName()));
    }
    // Set this variable to a file path to keep a picture of the dialog; unset or empty saves
    // nothing.
    const QString shot = qEnvironmentVariable("TARNVIEW_ABOUT_SCREENSHOT");
    if (!shot.isEmpty())
        dlg.grab().save(shot);

    // Clicking a label does nothing: the box stays open.
    QTest::mouseClick(dlg.Label2(), Qt::LeftButton);
    QTest::mouseClick(dlg.Label3(), Qt::LeftButton);
    QVERIFY(dlg.isVisible());
    // A rejected dialog also has result 0, so the visibility check above is what shows that it
    // stayed open.
    QCOMPARE(dlg.result(), 0);
}

void TestAboutFrm::shownOverOwner()
{
    QWidget owner;
    owner.setGeometry(100, 100, 900, 600);
    owner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&owner));
    AboutFrm dlg(&owner);
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    // Both native handles exist by now because both windows have been shown; the link between them
    // is what keeps the dialog above its owner.
    QCOMPARE(dlg.windowHandle()->transientParent(), owner.windowHandle());
    // Qt centres a dialog's frame on its owner's; before the window manager
    // has framed it, it reckons with a frame of at most 10 x 40 pixels.
    const QPoint offset = dlg.frameGeometry().center() - owner.frameGeometry().center();
    QVERIFY2(qAbs(offset.x()) <= 10 && qAbs(offset.y()) <= 40,
             qPrintable(QStringLiteral("off by %1,%2").arg(offset.x()).arg(offset.y())));
}

QTEST_MAIN(TestAboutFrm)
#include "tst_aboutfrm.moc"
