// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/browser.h"

class QWebEngineProfile;
class QWidget;

namespace tarnview {

class CookieMirror;
class WebBrowser;

// The window's two browsers and the widgets that show them.
struct ShownBrowsers {
    BrowserPair browsers;
    QWidget *webView = nullptr;
    QWidget *tnwebView = nullptr;
};

// The main window's two browsers on the program's one persistent profile.
// Starting the browser engine is the longest step of a start, so the program
// makes them before anything else of the window (while the service is being
// checked) and then hands them to the window, which owns them from then on.
class WebEngineBrowsers {
public:
    WebEngineBrowsers();
    // Deletes what was never handed over, pages before their profile.
    ~WebEngineBrowsers();
    WebEngineBrowsers(const WebEngineBrowsers &) = delete;
    WebEngineBrowsers &operator=(const WebEngineBrowsers &) = delete;

    // The profile, the cookie mirror and both browsers become children of
    // `parent`, their views its child widgets. Once only.
    ShownBrowsers handTo(QWidget *parent);

private:
    QWebEngineProfile *m_profile = nullptr;
    CookieMirror *m_cookies = nullptr;
    WebBrowser *m_web = nullptr;
    WebBrowser *m_tnweb = nullptr;
};

} // namespace tarnview
