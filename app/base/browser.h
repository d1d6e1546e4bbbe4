// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace tarnview {

// The operations the program uses on an embedded browser, and nothing more.
// WebBrowser implements them on Qt WebEngine; tests use FakeBrowser.
class Browser : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~Browser() override = default;

    // Starts loading `address` (the address alone) and returns at once.
    virtual void navigate(const QString &address) = 0;
    virtual void refresh() = 0;
    // No further loading or download of the current navigation.
    virtual void stop() = 0;
    // When silent, the page's own dialogs (alert, confirm, ...) are suppressed.
    virtual void setSilent(bool silent) = 0;

    // True while a navigation is in progress.
    virtual bool busy() const = 0;
    // Address of the document shown.
    virtual QString location() const = 0;
    // The document's cookie string ("a=1; b=2"), read synchronously.
    virtual QString cookie() const = 0;
    // Like `document.cookie = nameValue` on the current document.
    virtual void setCookie(const QString &nameValue) = 0;
    // The document's title.
    virtual QString title() const = 0;

    // In the current document: set the value of element `inputId` to `value`,
    // click element `buttonId`, then read the value of element `outputId`.
    // `done` receives that value, or nullopt when an element is missing or no
    // document is loaded. It may run before this returns (fake) or later.
    virtual void fillClickRead(const QString &inputId, const QString &value,
                               const QString &buttonId, const QString &outputId,
                               std::function<void(std::optional<QString>)> done) = 0;

    // Ends the page's full-screen state (fullScreenRequested(false) follows).
    virtual void exitFullScreen() = 0;

    // Called before every navigation of the top page and of frames, with the
    // address about to be visited; returning false cancels that navigation.
    using BeforeNavigate = std::function<bool(const QUrl &address, bool mainFrame)>;
    void setBeforeNavigate(BeforeNavigate handler) { m_beforeNavigate = std::move(handler); }

signals:
    // The document, its loading state or its cookies changed: pollers may
    // look again at once instead of waiting for their next tick.
    void documentChanged();
    // The page entered (true) or left (false) its full-screen state, from its
    // own button, a double click on the video, a key or its script; the
    // browser has granted it. The window shows the page alone or as before.
    void fullScreenRequested(bool on);

protected:
    bool allowNavigation(const QUrl &address, bool mainFrame) const
    {
        return !m_beforeNavigate || m_beforeNavigate(address, mainFrame);
    }

private:
    BeforeNavigate m_beforeNavigate;
};

// The two browsers of the main window (the window holds the widgets that
// show them).
struct BrowserPair {
    Browser *web = nullptr;   // the player
    Browser *tnweb = nullptr; // the hidden conversion page
};

} // namespace tarnview
