// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/ui/webenginebrowsers.h"

#include "shell/ui/cookiemirror.h"
#include "shell/ui/webbrowser.h"

#include "net/household.h"

#include <QNetworkCookie>
#include <QUrl>
#include <QWebEngineCookieStore>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWidget>

namespace tarnview {

WebEngineBrowsers::WebEngineBrowsers()
{
    m_profile = new QWebEngineProfile(QStringLiteral("tarnview"));
    m_profile->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    m_profile->settings()->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    // The program plays; it never saves what a page offers for download.
    QObject::connect(m_profile, &QWebEngineProfile::downloadRequested, m_profile,
                     [](QWebEngineDownloadRequest *download) { download->cancel(); });
    m_cookies = new CookieMirror(m_profile);
    m_cookies->attach(m_profile->cookieStore());
    // The household service asks every request for this device's key: the page's own requests
    // (the player's media and playlists among them) carry it as a cookie only that service sees.
    if (const std::optional<HouseholdLink> household = ActiveHousehold()) {
        QNetworkCookie device(QByteArrayLiteral("TNDEVICE"), household->device);
        device.setSecure(true);
        device.setHttpOnly(true);
        device.setPath(QStringLiteral("/"));
        m_profile->cookieStore()->setCookie(device, QUrl(QStringLiteral("https://") + household->host));
    }
    m_web = new WebBrowser(m_profile, m_cookies, nullptr);
    m_tnweb = new WebBrowser(m_profile, m_cookies, nullptr, WebBrowser::Display::NeverShown);
}

WebEngineBrowsers::~WebEngineBrowsers()
{
    if (!m_profile)
        return;
    for (WebBrowser *browser : {m_web, m_tnweb}) {
        QWidget *view = browser->widget();
        delete browser;
        delete view;
    }
    delete m_profile;
}

ShownBrowsers WebEngineBrowsers::handTo(QWidget *parent)
{
    Q_ASSERT(m_profile);
    m_profile->setParent(parent);
    for (WebBrowser *browser : {m_web, m_tnweb}) {
        browser->setParent(parent);
        browser->widget()->setParent(parent);
    }
    m_profile = nullptr;
    return {{m_web, m_tnweb}, m_web->widget(), m_tnweb->widget()};
}

} // namespace tarnview
