// SPDX-License-Identifier: GPL-3.0-or-later
#include "shell/ui/webbrowser.h"

#include "net/household.h"

#include "base/logging.h"
#include "shell/ui/cookiemirror.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <QPointer>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QSslCertificate>
#include <QWebEngineCertificateError>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace tarnview {
namespace {

// busy() combines three signals: a load the engine has reported, a navigation asked for but not
// yet reported, and a cookie read still waiting for its answer. The last two are timers with these
// limits, so a request that never starts or a script that never answers stops counting as busy
// after 3000 or 2000 ms.
constexpr qint64 kRequestGraceMs = 3000;
constexpr qint64 kCookieReadGraceMs = 2000;

// The text is wrapped in a one-element array to serialise it, and the brackets are then cut off:
// ab gives ["ab"], 6 bytes, and mid(1, 4) leaves "ab" with its quotes. Callers therefore put no
// quotes of their own around the result.
QString jsString(const QString &text)
{
    // A JSON string literal is a valid JavaScript string literal.
    const QByteArray json = QJsonDocument::fromVariant(QVariantList{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json.mid(1, json.size() - 2));
}

} // namespace

class BrowserPage : public QWebEnginePage {
public:
    BrowserPage(QWebEngineProfile *profile, WebBrowser *owner)
        : QWebEnginePage(profile, owner), m_owner(owner)
    {
        // The household service has a certificate of its own, trusted by the key pinned at
        // pairing and for its address alone; every other certificate error stays an error.
        connect(this, &QWebEnginePage::certificateError, this, [](QWebEngineCertificateError error) {
            const std::optional<HouseholdLink> household = ActiveHousehold();
            const QList<QSslCertificate> chain = error.certificateChain();
            // The order matters: the link is dereferenced and the chain's first entry, the
            // server's own certificate, is read only after both are known to exist.
            if (household && IsHouseholdUrl(error.url().toString()) && !chain.isEmpty()
                && PublicKeyFingerprint(chain.first().toDer()) == household->fingerprint)
                error.acceptCertificate();
            else
                error.rejectCertificate();
        });
    }
    bool silent = false;

protected:
    // Returning false cancels the navigation; the decision is the owner's allowNavigation().
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame) override
    {
        return m_owner->acceptNavigation(url, isMainFrame);
    }
    void javaScriptAlert(const QUrl &origin, const QString &msg) override
    {
        if (!silent)
            QWebEnginePage::javaScriptAlert(origin, msg);
    }
    // While silent, a confirm answers as if cancelled without showing a box, so the page's script
    // goes on at once.
    bool javaScriptConfirm(const QUrl &origin, const QString &msg) override
    {
        return silent ? false : QWebEnginePage::javaScriptConfirm(origin, msg);
    }
    bool javaScriptPrompt(const QUrl &origin, const QString &msg, const QString &def, QString *result) override
    {
        return silent ? false : QWebEnginePage::javaScriptPrompt(origin, msg, def, result);
    }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &message, int line,
                                  const QString &source) override
    {
        qCDebug(lcBrowser) << source << line << message;
    }

private:
    WebBrowser *m_owner;
};

WebBrowser::WebBrowser(QWebEngineProfile *profile, CookieMirror *cookies, QWidget *parent, Display display)
    : Browser(parent), m_cookies(cookies)
{
    m_page = new BrowserPage(profile, this);
    if (display == Display::Shown) {
        // The view is a child of `parent`, not of this browser, so deleting the browser leaves it
        // alive; whoever holds both must delete or reparent the two separately.
        m_view = new QWebEngineView(parent);
        m_view->setPage(m_page);
        m_view->setContextMenuPolicy(Qt::NoContextMenu);
        m_widget = m_view;
    } else {
        m_widget = new QWidget(parent);
    }

    connect(m_page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo &info) {
        switch (info.status()) {
        case QWebEngineLoadingInfo::LoadStartedStatus:
            m_loading = true;
            // From here m_loading carries the busy state, so the request timer is no longer
            // needed.
            m_requested.invalidate();
            // Only the URL is cleared. That is enough to make cookie() ignore the old text and ask
            // the mirror until the new page has been read.
            m_documentCookieUrl.clear();
            break;
        case QWebEngineLoadingInfo::LoadSucceededStatus:
            m_loading = false;
            // Both flags must be set before readDocumentCookie(), which returns at once while
            // either says loading or failed.
            m_lastLoadFailed = false;
            readDocumentCookie();
            break;
        // A stopped load leaves m_lastLoadFailed as it was; only a success clears it.
        case QWebEngineLoadingInfo::LoadStoppedStatus:
            m_loading = false;
            break;
        case QWebEngineLoadingInfo::LoadFailedStatus:
            m_loading = false;
            m_lastLoadFailed = true;
            break;
        }
        // Emitted after the flags change, so a listener sees the new state. After a success busy()
        // is normally still true because of the cookie read, and a second documentChanged follows
        // its answer.
        emit documentChanged();
    });
    connect(m_cookies, &CookieMirror::changed, this, &WebBrowser::readDocumentCookie);
    // The player's own full-screen button, a double click on the video: the
    // page may, and the window follows.
    connect(m_page, &QWebEnginePage::fullScreenRequested, this, [this](QWebEngineFullScreenRequest request) {
        request.accept();
        emit fullScreenRequested(request.toggleOn());
    });
    // A crashed renderer must not leave a dead, white player behind.
    connect(m_page, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int) {
                if (status != QWebEnginePage::NormalTerminationStatus)
                    m_page->triggerAction(QWebEnginePage::Reload);
            });
}

WebBrowser::~WebBrowser()
{
    // The page must go before the profile that the window owns.
    if (m_view)
        m_view->setPage(nullptr);
    delete m_page;
}

QUrl WebBrowser::addressToUrl(const QString &address)
{
    QString text = address;
    const qsizetype schemeEnd = text.indexOf(QStringLiteral("://"));
    const QString scheme = schemeEnd > 0 ? text.left(schemeEnd).toLower() : QString();
    if (scheme == u"http" || scheme == u"https" || scheme == u"ftp") {
        qsizetype end = text.indexOf(u'?');
        const qsizetype hash = text.indexOf(u'#');
        if (end < 0 || (hash >= 0 && hash < end))
            end = hash;
        if (end < 0)
            end = text.size();
        for (qsizetype i = schemeEnd + 3; i < end; ++i) {
            if (text.at(i) == u'\\')
                text[i] = u'/';
        }
    }
    return QUrl(text, QUrl::TolerantMode);
}

void WebBrowser::markRequested()
{
    m_requested.start();
}

void WebBrowser::navigate(const QString &address)
{
    // Marked before the load begins, so busy() is already true when this returns and a start
    // reported by the engine can only clear the timer afterwards.
    markRequested();
    m_page->load(addressToUrl(address));
}

void WebBrowser::refresh()
{
    markRequested();
    m_page->triggerAction(QWebEnginePage::Reload);
}

void WebBrowser::stop()
{
    m_page->triggerAction(QWebEnginePage::Stop);
    // Without this, busy() could stay true for the rest of the grace time over a request that was
    // just stopped.
    m_requested.invalidate();
}

void WebBrowser::exitFullScreen()
{
    m_page->triggerAction(QWebEnginePage::ExitFullScreen);
}

void WebBrowser::setSilent(bool silent)
{
    m_page->silent = silent;
}

void WebBrowser::readDocumentCookie()
{
    if (m_lastLoadFailed || m_loading)
        return;
    m_cookieRead.start();
    const QUrl url = m_page->url();
    // The script answers later, when this browser may already be gone.
    QPointer<WebBrowser> self(this);
    m_page->runJavaScript(QStringLiteral("document.cookie"), [self, url](const QVariant &value) {
        if (!self)
            return;
        self->m_cookieRead.invalidate();
        // An answer is kept only if the page still has the URL it was asked for; one that arrives
        // after a navigation is dropped.
        if (value.typeId() == QMetaType::QString && self->m_page->url() == url) {
            self->m_documentCookie = value.toString();
            self->m_documentCookieUrl = url;
        }
        // Sent even when nothing was stored, because the end of the read can change busy().
        emit self->documentChanged();
    });
}

bool WebBrowser::busy() const
{
    if (m_loading)
        return true;
    if (m_cookieRead.isValid() && !m_cookieRead.hasExpired(kCookieReadGraceMs))
        return true;
    return m_requested.isValid() && !m_requested.hasExpired(kRequestGraceMs);
}

QString WebBrowser::location() const
{
    return m_page->url().toString(QUrl::FullyEncoded);
}

QString WebBrowser::cookie() const
{
    // An error page has no cookies of the site it failed to load.
    if (m_lastLoadFailed)
        return {};
    const QUrl url = m_page->url();
    if (!m_documentCookieUrl.isEmpty() && m_documentCookieUrl == url)
        return m_documentCookie;
    return m_cookies->documentCookie(url);
}

void WebBrowser::setCookie(const QString &nameValue)
{
    const QNetworkCookie cookie = CookieMirror::cookieFromAssignment(m_page->url(), nameValue);
    if (!cookie.name().isEmpty() && !m_lastLoadFailed) {
        // What the page's script would read back at once.
        const QString pair = nameValue.section(u';', 0, 0).trimmed();
        if (!m_documentCookieUrl.isEmpty() && !m_documentCookie.contains(pair))
            m_documentCookie = m_documentCookie.isEmpty() ? pair : m_documentCookie + QStringLiteral("; ") + pair;
        m_cookies->add(cookie);
    }
    m_page->runJavaScript(QStringLiteral("document.cookie = %1;").arg(jsString(nameValue)));
}

QString WebBrowser::title() const
{
    return m_page->title();
}

// The output is read in the same script run as the click, so the button's handler must fill it
// synchronously. `done` gets nullopt when the last load failed or an element is missing, while an
// empty output field gives an empty string. After a failed load it is called before this returns,
// otherwise later.
void WebBrowser::fillClickRead(const QString &inputId, const QString &value, const QString &buttonId,
                               const QString &outputId,
                               std::function<void(std::optional<QString>)> done)
{
    const QString script = QStringLiteral(
        "(function () {"
        "  var input = document.getElementById(%1);"
        "  var button = document.getElementById(%3);"
        "  var output = document.getElementById(%4);"
        "  if (!input || !button || !output) return null;"
        "  input.value = %2;"
        "  button.click();"
        "  return String(output.value);"
        "})()")
        .arg(jsString(inputId), jsString(value), jsString(buttonId), jsString(outputId));
    if (m_lastLoadFailed) {
        done(std::nullopt);
        return;
    }
    m_page->runJavaScript(script, [done = std::move(done)](const QVariant &result) {
        if (result.typeId() == QMetaType::QString)
            done(result.toString());
        else
            done(std::nullopt);
    });
}

} // namespace tarnview
