// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QRect>
#include <QSize>

#include <array>

namespace tarnview {

// Lengths of the main window are twips: 15 twips make one pixel at 96 dots
// per inch (Qt scales pixels for high-DPI screens).
inline constexpr int kTwipsPerPixel = 15;
int TwipsToPixels(int twips);
QRect TwipsToPixels(const QRect &twips);

// The smallest outer size of the main window, and its client area when it
// is first shown.
inline constexpr int kMinOuterWidth = 8000;
inline constexpr int kMinOuterHeight = 7000;
inline constexpr int kFirstClientWidth = 13080;
inline constexpr int kFirstClientHeight = 9510;

// The smallest outer size (twips) on a screen whose available area is
// `available` twips: the design minimum, but never more than the screen can
// show, so that a window at its minimum still fits (and can be moved).
QSize MinimumOuterTwips(QSize available);

// `outer` (a window's rectangle with its frame) made at most as large as
// `area` and moved into it, so that the title bar and the edges are on
// screen. A rectangle already inside `area` comes back unchanged.
QRect FitInto(QRect outer, const QRect &area);

// The controls the main window lays out.
enum class Control { TNweb, Web, Picture1, Text1, Command1, Frame1, List1 };
inline constexpr int kControlCount = 7;

// Where each control of the main window stands, in twips relative to its
// container, starting from the window's design. The steps below change it the
// way the window's resize step and compact-mode switch do; none of them looks
// at a widget, so the rules can be checked without a display. A size that
// comes out negative (a window too small to hold its controls) is skipped and
// the control keeps its previous size.
class TwipsLayout {
public:
    TwipsLayout();

    QRect rect(Control control) const { return m_rects[index(control)]; }

    // The resize step for the window's outer size: the normal layout, or in
    // compact mode the player alone.
    void resize(QSize outer, bool compact);
    // Compact mode on: the player fills the window (the caller hides the rest).
    void enterCompact(QSize outer);
    // Compact mode off: the player back at its place, the normal layout.
    void leaveCompact(QSize outer);

private:
    static constexpr int index(Control c) { return static_cast<int>(c); }
    void applyNormal(QSize outer);
    void applyCompactSize(QSize outer);
    void setLeft(Control c, int left);
    void setTopLeft(Control c, int left, int top);
    void setSize(Control c, int width, int height);

    std::array<QRect, kControlCount> m_rects;
};

} // namespace tarnview
