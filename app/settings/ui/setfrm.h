// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDialog>
#include <QString>

#include <functional>

class QCheckBox;
class QGroupBox;

namespace tarnview {

class WorkQueue;

struct SetFrmConfig {
    QString settingsPath;   // Setting.ini
    QString executablePath; // what the .torrent association starts; empty: this program
    QString iconPath = QStringLiteral(":/tarnview/tarnview.png");      // 256x256 icon
    QString icon48Path = QStringLiteral(":/tarnview/tarnview-48.png"); // 48x48 icon
    std::function<void()> onSettingsMissing; // handed to ReadIniKey
    // Where the association's files are written and the desktop's database
    // tool is run (and waited for), in the order of the clicks: off the
    // window's thread, on a queue that outlives the dialog. Required.
    WorkQueue *desktopWork = nullptr;
};

// The settings dialog "系统设置": three check boxes, no buttons. Every click
// takes effect and is written to the settings file at once (the association
// follows on the desktop work queue):
//   Check1 "关联种子文件(.torrent)"  -> "File association" (and the association)
//   Check2 "保存我最近播放的电影"    -> "Recently played"
//   Check3 "关闭窗口时候最小划"      -> "From Cancel"
// Creating it runs the load step: each key that holds a whole number other
// than 0 checks its box and runs that box's click command, so a stored
// association is registered again with the present executable path. A value
// that is empty or not a whole number leaves the box unchecked and is not
// rewritten. The caller opens it modally (exec()) and destroys it after.
class SetFrm : public QDialog {
    Q_OBJECT
public:
    explicit SetFrm(SetFrmConfig config, QWidget *owner = nullptr);

    QGroupBox *Frame1() const { return m_frame1; }
    QCheckBox *Check1() const { return m_check1; }
    QCheckBox *Check2() const { return m_check2; }
    QCheckBox *Check3() const { return m_check3; }

    // The click commands (also run by the load step).
    void Check1_Click();
    void Check2_Click();
    void Check3_Click();

private:
    void runLoadStep();
    void loadBox(const QString &key, QCheckBox *box, void (SetFrm::*click)());

    SetFrmConfig m_config;
    QGroupBox *m_frame1 = nullptr;
    QCheckBox *m_check1 = nullptr;
    QCheckBox *m_check2 = nullptr;
    QCheckBox *m_check3 = nullptr;
};

// How the load step reads a stored option: true for a whole number other
// than 0 (optional sign, surrounding blanks allowed), false for anything else.
bool StoredOptionChecked(const QString &value);

} // namespace tarnview
