// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QLineEdit>
#include <QList>
#include <QUrl>

namespace tarnview {

// The fixed hint of the input box.
inline constexpr char16_t kInputHint[] =
    u"支持普通下载链接、BT种子、电驴、磁力链、哈希码...(BT种子可拖入播放)";

// The input box: a line edit that takes dropped files and tells the window
// about mouse presses and clicks (the hint logic lives in the window).
// It holds a link as long as the player's browser opens (2 MiB characters),
// not only a line edit's usual 32767: a longer paste would be cut, and the
// cut link played.
class InputBox : public QLineEdit {
    Q_OBJECT
public:
    static constexpr int kLongestText = 2 * 1024 * 1024;

    explicit InputBox(QWidget *parent = nullptr);

signals:
    void pressed();
    void clicked();
    void filesDropped(const QList<QUrl> &files);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
};

} // namespace tarnview
