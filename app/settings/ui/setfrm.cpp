// SPDX-License-Identifier: GPL-3.0-or-later
#include "settings/ui/setfrm.h"

#include "base/workqueue.h"
#include "settings/association.h"
#include "settings/inifile.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGroupBox>

namespace tarnview {

namespace {

constexpr int kTwipsPerPixel = 15;
constexpr int Px(int twips) { return twips / kTwipsPerPixel; }

const QString kFileAssociation = QStringLiteral("File association");
const QString kRecentlyPlayed = QStringLiteral("Recently played");
const QString kFromCancel = QStringLiteral("From Cancel");

QString StateText(const QCheckBox *box)
{
    return box->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
}

} // namespace

bool StoredOptionChecked(const QString &value)
{
    QStringView digits = QStringView(value).trimmed();
    if (!digits.isEmpty() && (digits.front() == u'+' || digits.front() == u'-'))
        digits = digits.mid(1);
    if (digits.isEmpty())
        return false;
    bool nonZero = false;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9')
            return false;
        nonZero = nonZero || c != u'0';
    }
    return nonZero;
}

SetFrm::SetFrm(SetFrmConfig config, QWidget *owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                         | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint
                         | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowStaysOnTopHint)
    , m_config(std::move(config))
{
    if (m_config.executablePath.isEmpty())
        m_config.executablePath = QCoreApplication::applicationFilePath();

    setObjectName(QStringLiteral("SetFrm"));
    setWindowTitle(QStringLiteral(u"系统设置"));
    setSizeGripEnabled(false);
    setFixedSize(Px(5280), Px(1830));

    m_frame1 = new QGroupBox(this);
    m_frame1->setObjectName(QStringLiteral("Frame1"));
    m_frame1->setGeometry(Px(120), Px(120), Px(5055), Px(1575));

    auto makeBox = [this](const char *name, const QString &caption, int top) {
        auto *box = new QCheckBox(caption, m_frame1);
        box->setObjectName(QLatin1StringView(name));
        box->setGeometry(Px(240), Px(top), Px(2295), Px(255));
        return box;
    };
    m_check1 = makeBox("Check1", QStringLiteral(u"关联种子文件(.torrent)"), 1200);
    m_check2 = makeBox("Check2", QStringLiteral(u"保存我最近播放的电影"), 720);
    m_check3 = makeBox("Check3", QStringLiteral(u"关闭窗口时候最小划"), 240);
    setTabOrder(m_check1, m_check2);
    setTabOrder(m_check2, m_check3);

    // clicked() comes from the user only (mouse or keyboard), not from the
    // load step's setChecked(), which runs the commands itself.
    connect(m_check1, &QCheckBox::clicked, this, &SetFrm::Check1_Click);
    connect(m_check2, &QCheckBox::clicked, this, &SetFrm::Check2_Click);
    connect(m_check3, &QCheckBox::clicked, this, &SetFrm::Check3_Click);

    runLoadStep();
}

void SetFrm::runLoadStep()
{
    loadBox(kFileAssociation, m_check1, &SetFrm::Check1_Click);
    loadBox(kRecentlyPlayed, m_check2, &SetFrm::Check2_Click);
    loadBox(kFromCancel, m_check3, &SetFrm::Check3_Click);
}

void SetFrm::loadBox(const QString &key, QCheckBox *box, void (SetFrm::*click)())
{
    const QString value = ReadIniKey(m_config.settingsPath, key, m_config.onSettingsMissing);
    if (value.isEmpty() || !StoredOptionChecked(value))
        return;
    // The box starts unchecked, so this is always a change to checked, which
    // runs its click command as a user's click would.
    box->setChecked(true);
    (this->*click)();
}

void SetFrm::Check1_Click()
{
    // The desktop's files are synced and its database tool is waited for:
    // that must not hold the window. The result is not looked at: the option
    // is written all the same, as the user asked for it.
    m_config.desktopWork->run<bool>(
        [on = m_check1->isChecked(), executable = m_config.executablePath, icon = m_config.iconPath,
         icon48 = m_config.icon48Path] {
            return on ? RegisterTorrentAssociation(executable, icon, icon48) : RemoveTorrentAssociation();
        });
    WriteIniKey(m_config.settingsPath, kFileAssociation, StateText(m_check1));
}

void SetFrm::Check2_Click()
{
    WriteIniKey(m_config.settingsPath, kRecentlyPlayed, StateText(m_check2));
}

void SetFrm::Check3_Click()
{
    WriteIniKey(m_config.settingsPath, kFromCancel, StateText(m_check3));
}

} // namespace tarnview
