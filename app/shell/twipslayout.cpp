// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/twipslayout.h"

#include <QtMath>

namespace tarnview {

// Computes, purely as numbers, where the main window's controls stand and turns twips into pixels.
// The constructor fills m_rects with the design rectangles; resize(), enterCompact() and
// leaveCompact() then overwrite entries in place. A coordinate no step sets therefore keeps its
// earlier value, and the outcome depends on previous calls as well as on the outer size.
// MinimumOuterTwips() and FitInto() use no layout state.
int TwipsToPixels(int twips)
{
    return qRound(static_cast<double>(twips) / kTwipsPerPixel);
}

QRect TwipsToPixels(const QRect &twips)
{
    // Position and size are rounded separately, so a right edge can differ by a pixel from its own
    // rounding: x 10 and width 10 give 1 + 1 = 2, while 20 twips alone give 1.
    return {TwipsToPixels(twips.x()), TwipsToPixels(twips.y()), TwipsToPixels(twips.width()),
            TwipsToPixels(twips.height())};
}

QSize MinimumOuterTwips(QSize available)
{
    return QSize(kMinOuterWidth, kMinOuterHeight).boundedTo(available);
}

QRect FitInto(QRect outer, const QRect &area)
{
    outer.setSize(outer.size().boundedTo(area.size()));
    // The size is bounded first so that qBound's upper limit never falls below its lower one.
    // QRect's right() is left + width - 1, hence the + 1.
    outer.moveLeft(qBound(area.left(), outer.left(), area.right() + 1 - outer.width()));
    outer.moveTop(qBound(area.top(), outer.top(), area.bottom() + 1 - outer.height()));
    return outer;
}

TwipsLayout::TwipsLayout()
{
    m_rects[index(Control::TNweb)] = {2160, -1000, 135, 135};
    m_rects[index(Control::Web)] = {120, 600, 9255, 8655};
    m_rects[index(Control::Picture1)] = {120, 120, 7575, 375};
    m_rects[index(Control::Text1)] = {50, 50, 7455, 255};
    m_rects[index(Control::Command1)] = {7800, 120, 1575, 375};
    m_rects[index(Control::Frame1)] = {9480, 120, 3495, 9255};
    m_rects[index(Control::List1)] = {120, 360, 3255, 8700};
}

void TwipsLayout::setLeft(Control c, int left)
{
    m_rects[index(c)].moveLeft(left);
}

void TwipsLayout::setTopLeft(Control c, int left, int top)
{
    m_rects[index(c)].moveTopLeft({left, top});
}

void TwipsLayout::setSize(Control c, int width, int height)
{
    // One negative dimension drops both. With an outer height of 900, Frame1 would get -100 and
    // keeps its old size, which the following lines of applyNormal() then read.
    if (width < 0 || height < 0)
        return;
    m_rects[index(c)].setSize({width, height});
}

void TwipsLayout::applyNormal(QSize outer)
{
    const int W = outer.width();
    const int H = outer.height();
    // In this order: each line reads what the lines before it set.
    setLeft(Control::Frame1, W - rect(Control::Frame1).width() - 300);
    setSize(Control::Frame1, rect(Control::Frame1).width(), H - 1000);
    setSize(Control::List1, rect(Control::List1).width(), rect(Control::Frame1).height() - 450);
    setLeft(Control::Command1, rect(Control::Frame1).x() - 1700);
    setSize(Control::Picture1, rect(Control::Command1).x() - 200, rect(Control::Picture1).height());
    setSize(Control::Text1, rect(Control::Picture1).width() - 150, rect(Control::Text1).height());
    setSize(Control::Web, rect(Control::Command1).x() + rect(Control::Command1).width() - 100,
            rect(Control::Web).height());
    setSize(Control::Web, rect(Control::Web).width(), rect(Control::Frame1).height() - 550);
}

void TwipsLayout::applyCompactSize(QSize outer)
{
    setSize(Control::Web, outer.width() - 100, outer.height() - 760);
}

void TwipsLayout::resize(QSize outer, bool compact)
{
    if (compact)
        applyCompactSize(outer);
    else
        applyNormal(outer);
}

void TwipsLayout::enterCompact(QSize outer)
{
    // Only this step moves the player to its compact place; later compact resizes change just its
    // size.
    setTopLeft(Control::Web, -25, 10);
    applyCompactSize(outer);
}

void TwipsLayout::leaveCompact(QSize outer)
{
    setTopLeft(Control::Web, 120, 600);
    applyNormal(outer);
}

} // namespace tarnview
