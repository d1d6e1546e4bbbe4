// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/browser.h"

#include <QElapsedTimer>
#include <QPointer>

class QWebEngineProfile;
class QWebEngineView;

namespace tarnview {

class CookieMirror;
class BrowserPage;

// The embedded browser on Qt WebEngine. Several instances share one profile
// and one cookie mirror, both owned by the window that holds them.
class WebBrowser : public Browser {
    Q_OBJECT
public:
    // A browser that is never seen (the conversion page) gets no web view: a
    // plain widget takes its place in the layout, and its page loads and runs
    // scripts without ever being drawn.
    enum class Display { Shown, NeverShown };

    WebBrowser(QWebEngineProfile *profile, CookieMirror *cookies, QWidget *parent,
               Display display = Display::Shown);
    ~WebBrowser() override;

    // The widget to lay out in the window.
    QWidget *widget() const { return m_widget; }
    void navigate(const QString &address) override;
    void refresh() override;
    void stop() override;
    void setSilent(bool silent) override;
    bool busy() const override;
    QString location() const override;
    QString cookie() const override;
    void setCookie(const QString &nameValue) override;
    QString title() const override;
    void fillClickRead(const QString &inputId, const QString &value, const QString &buttonId,
                       const QString &outputId,
                       std::function<void(std::optional<QString>)> done) override;
    void exitFullScreen() override;

    // Turns an address as the program writes it into the URL the engine
    // loads: backslashes in the path of a web address are path separators.
    static QUrl addressToUrl(const QString &address);

private:
    friend class BrowserPage;
    bool acceptNavigation(const QUrl &url, bool mainFrame) { return allowNavigation(url, mainFrame); }
    void markRequested();
    void readDocumentCookie();

    QWidget *m_widget = nullptr;
    QWebEngineView *m_view = nullptr; // none when never shown
    BrowserPage *m_page = nullptr;
    CookieMirror *m_cookies = nullptr;
    bool m_loading = false;
    bool m_lastLoadFailed = false;
    // A navigation we asked for counts as busy until the engine reports it
    // started; if it never does (cancelled before starting), this runs out.
    QElapsedTimer m_requested;
    // document.cookie of the page shown, as its script last read it, and a
    // read in flight (the page counts as busy until it answers, briefly).
    QString m_documentCookie;
    QUrl m_documentCookieUrl;
    QElapsedTimer m_cookieRead;
};

} // namespace tarnview
