// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/ui/aboutfrm.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QPalette>

#include <algorithm>

namespace tarnview {

namespace {

// Builds the whole About box in the constructor and then fixes its size. Geometry flows outward:
// the font is chosen to fit the line height, each label's width is measured with that font, the
// frame is sized around the labels, and the client area around the frame. No later step repeats
// this, so text or fonts changed after construction are not laid out again.
constexpr int kTwipsPerPixel = 15;
// Integer division truncates, which loses nothing for the lengths used here because they are
// multiples of 15: 180 gives 12 and 1980 gives 132.
constexpr int Px(int twips) { return twips / kTwipsPerPixel; }

constexpr int kLabelGap = Px(120); // least space between two labels of a row

QLabel *MakeLabel(QWidget *parent, const QString &text, const QColor &colour, const QFont &font)
{
    auto *label = new QLabel(text, parent);
    // Plain text keeps Qt from guessing that a string is rich text and interpreting it as markup.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setOpenExternalLinks(false);
    label->setFont(font);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, colour);
    label->setPalette(pal);
    return label;
}

// The largest pixel size (at most the line height) whose line fits `height`.
QFont FontForLineHeight(QFont font, int height)
{
    // A font's line is usually taller than its pixel size, so the search starts at the height and
    // steps down. For 12 it tries 12 to 7; if none fits, the 7 pixel font is returned. With a
    // height of 6 or less the font comes back unchanged.
    for (int px = height; px > 6; --px) {
        font.setPixelSize(px);
        if (QFontMetrics(font).height() <= height)
            return font;
    }
    return font;
}

// The design width, or the width the text needs when that is more.
int WidthFor(const QLabel *label, int designWidth)
{
    // Measured with the label's own font, so MakeLabel() must have set it before. The 2 extra
    // pixels leave a little slack.
    const int needed = QFontMetrics(label->font()).horizontalAdvance(label->text()) + 2;
    return std::max(designWidth, needed);
}

} // namespace

AboutFrm::AboutFrm(QWidget *owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                         | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint
                         | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("AboutFrm"));
    setWindowTitle(QStringLiteral(u"关于"));
    // The owner may be a child widget, so the icon comes from its top-level window; without an
    // owner the application's icon is used.
    setWindowIcon(owner ? owner->window()->windowIcon() : QApplication::windowIcon());
    setSizeGripEnabled(false);

    m_frame1 = new QGroupBox(this);
    m_frame1->setObjectName(QStringLiteral("Frame1"));

    const int lineHeight = Px(180);
    const QFont labelFont = FontForLineHeight(font(), lineHeight);
    m_label2 = MakeLabel(m_frame1, QString::fromUtf16(kAboutWebAddress), QColor(0x00, 0x00, 0xFF),
                         labelFont);
    m_label3 = MakeLabel(m_frame1, QString::fromUtf16(kAboutMailAddress), QColor(0x00, 0x00, 0xFF),
                         labelFont);
    m_label1 = MakeLabel(m_frame1, QString::fromUtf16(kAboutCopyright), QColor(0xC0, 0x00, 0x00),
                         labelFont);
    m_label1->setObjectName(QStringLiteral("Label1"));
    m_label2->setObjectName(QStringLiteral("Label2"));
    m_label3->setObjectName(QStringLiteral("Label3"));

    // Design places (twips): Label2 480,240 1980 wide; Label3 2760,240 1260
    // wide; Label1 360,600 3960 wide.
    const int w2 = WidthFor(m_label2, Px(1980));
    // Label3 moves right only when Label2 needs the room. At the design width 32 + 132 + 8 = 172,
    // so it stays at 184; a Label2 of 152 pixels gives 192.
    const int left3 = std::max(Px(2760), Px(480) + w2 + kLabelGap);
    const int w3 = WidthFor(m_label3, Px(1260));
    const int w1 = WidthFor(m_label1, Px(3960));
    m_label2->setGeometry(Px(480), Px(240), w2, lineHeight);
    m_label3->setGeometry(left3, Px(240), w3, lineHeight);
    m_label1->setGeometry(Px(360), Px(600), w1, lineHeight);

    // Frame 120,120 4575x975 and client 4845x1305, grown by what the labels need.
    const int rightmost = std::max({m_label1->geometry().right(), m_label2->geometry().right(),
                                    m_label3->geometry().right()});
    // Label positions are relative to the frame, and right() is the last pixel inside, hence the +
    // 1 before the 16 pixel margin. A rightmost pixel of 361 makes the frame 378 wide instead of
    // 305.
    const int frameWidth = std::max(Px(4575), rightmost + 1 + Px(240));
    m_frame1->setGeometry(Px(120), Px(120), frameWidth, Px(975));
    // The bracket is the design's right margin, 323 - 305 - 8 = 10 pixels, so a 378 pixel frame
    // gives a client width of 8 + 378 + 10 = 396.
    const int clientWidth = std::max(Px(4845), Px(120) + frameWidth + (Px(4845) - Px(4575) - Px(120)));
    setFixedSize(clientWidth, Px(1305));
}

} // namespace tarnview
