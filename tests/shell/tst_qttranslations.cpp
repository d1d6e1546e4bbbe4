// SPDX-License-Identifier: GPL-3.0-or-later
// Qt's own texts speak the program's language: the open-torrent dialog's
// buttons and labels come out in Chinese once the catalogs are installed.
#include "base/qttranslations.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

class TestQtTranslations : public QObject {
    Q_OBJECT
private slots:
    void fileDialogSpeaksChinese()
    {
        // Qt's widgets and its browser engine each have a catalog.
        QCOMPARE(tarnview::InstallQtTranslations(*qApp), 2);

        QFileDialog dialog(nullptr, QString(), QString(), QStringLiteral(u"种子文件(*.torrent)"));
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        QCOMPARE(dialog.windowTitle(), QStringLiteral(u"打开"));
        auto *buttons = dialog.findChild<QDialogButtonBox *>();
        QVERIFY(buttons);
        QCOMPARE(buttons->button(QDialogButtonBox::Open)->text(), QStringLiteral(u"打开(&O)"));
        QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral(u"取消"));
        QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("lookInLabel"))->text(), QStringLiteral(u"查找范围："));
    }
};

QTEST_MAIN(TestQtTranslations)
#include "tst_qttranslations.moc"
