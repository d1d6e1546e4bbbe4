// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDialog>

class QGroupBox;
class QLabel;

namespace tarnview {

inline constexpr char16_t kAboutWebAddress[] = u"https://tarnview.example.org";
inline constexpr char16_t kAboutMailAddress[] = u"team@tarnview.example.org";
inline constexpr char16_t kAboutCopyright[] = u"© 2026 Tarnview 开发组";

// The About box "关于": a frame with the project's web address, its contact
// address and the copyright line, as plain labels. No buttons; the close box
// closes it. The caller opens it modally over the main window (exec()).
//
// The labels are one line of 180 twips (12 px) each; their font is the
// largest pixel size whose line fits that height. A label whose text is wider
// than its design width grows to the right (the frame and the box grow with
// it), so no text is ever cut off.
class AboutFrm : public QDialog {
    Q_OBJECT
public:
    explicit AboutFrm(QWidget *owner = nullptr);

    QGroupBox *Frame1() const { return m_frame1; }
    QLabel *Label1() const { return m_label1; }
    QLabel *Label2() const { return m_label2; }
    QLabel *Label3() const { return m_label3; }

private:
    QGroupBox *m_frame1 = nullptr;
    QLabel *m_label1 = nullptr;
    QLabel *m_label2 = nullptr;
    QLabel *m_label3 = nullptr;
};

} // namespace tarnview
