// SPDX-License-Identifier: GPL-3.0-or-later
#include "playback/playflow.h"

#include "base/commandline.h"
#include "base/logging.h"
#include "base/offthread.h"
#include "playback/linkplay.h"
#include "playback/listingfetcher.h"
#include "base/browser.h"
#include "base/message.h"
#include "urlcodec/urlcodec.h"

#include <QDateTime>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <utility>

namespace tarnview {
namespace {

// The design polls every millisecond; a real 1 ms Qt timer would spin the
// CPU, so the polling timers tick at 20 ms and the start page is reloaded at
// most once a second while the player code is awaited.
constexpr int kPollIntervalMs = 20;
constexpr qint64 kStartPageReloadMs = 1000;

const QString kPlayingMarker = QStringLiteral(u"我正在使用播放特权");
const QString kTitlePrefix = QStringLiteral(u"我正在使用播放特权观看：");
const QString kNoInformation = QStringLiteral(u"暂时无法获取播放信息");
const QString kClientCookie = QStringLiteral("DOZUZE=True");
const QString kCodeCookie = QStringLiteral("DOZUZE");

QTimer *pollTimer(const char *name, int intervalMs, QObject *parent)
{
    auto *timer = new QTimer(parent);
    timer->setObjectName(QLatin1StringView(name));
    timer->setInterval(intervalMs);
    return timer;
}

} // namespace

PlayFlow::PlayFlow(const AppContext &context, Browser &web, Browser &tnweb, ListingFetcher &listing, PlayView &view,
                   QObject *parent)
    : QObject(parent), m_ctx(context), m_web(web), m_tnweb(tnweb), m_listing(listing), m_view(view)
{
    setObjectName(QStringLiteral("PlayFlow"));
    m_load = pollTimer("Load", kPollIntervalMs, this);
    m_playerBtHash = pollTimer("PlayerBTHASH", kPollIntervalMs, this);
    m_timer2 = pollTimer("Timer2", kPollIntervalMs, this);
    connect(m_load, &QTimer::timeout, this, &PlayFlow::loadTick);
    connect(m_playerBtHash, &QTimer::timeout, this, &PlayFlow::playerBtHashTick);
    connect(m_timer2, &QTimer::timeout, this, &PlayFlow::captureTick);

    // The start-up poll also looks as soon as a browser has news, so the
    // program is ready the moment the code is there, not a tick later.
    for (Browser *browser : {&m_web, &m_tnweb}) {
        connect(browser, &Browser::documentChanged, this, [this] {
            if (m_load->isActive())
                loadTick();
        });
    }
    m_web.setBeforeNavigate([this](const QUrl &address, bool mainFrame) { return beforeNavigate(address, mainFrame); });
}

void PlayFlow::start()
{
    m_web.navigate(m_ctx.serviceBase);
    m_web.setSilent(true);
    m_tnweb.navigate(m_ctx.serviceBase + QStringLiteral("\\ToTNPass.asp"));
    m_tnweb.setSilent(true);
    m_load->start();
}

QString PlayFlow::playerUrlPrefix() const
{
    return PlayerUrlPrefix(m_ctx.serviceBase, m_pidCode);
}

void PlayFlow::showReadyCaption()
{
    // Until the new page names its film, the caption names none: not the
    // last film's, which the new one may fail to replace.
    if (!m_pidCode.isEmpty())
        m_view.setCaption(QStringLiteral("Tarnview ") + m_ctx.appVersion);
}

void PlayFlow::navigatePlayer(const QString &address)
{
    showReadyCaption();
    m_view.showPlayer();
    m_web.navigate(address);
    m_timer2->start();
}

// --- start-up read of the player code ----------------------------------------

void PlayFlow::loadTick()
{
    if (m_web.busy() || m_tnweb.busy())
        return;
    const QString cookies = m_web.cookie();
    if (cookies.contains(kCodeCookie)) {
        m_pidCode = ReadCookie(cookies, kCodeCookie);
        m_view.enableInput();
        showReadyCaption();
        m_load->stop();
        m_view.showPlayer();
        qCDebug(lcPlayback) << "player code received";
        return;
    }
    // Both pages have loaded without the code: the user sees what the start
    // page says while it is tried again.
    m_view.showPlayer();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (m_lastStartPageReload < 0 || now - m_lastStartPageReload >= kStartPageReloadMs) {
        m_lastStartPageReload = now;
        m_web.refresh();
    }
}

// --- the play command -----------------------------------------------------------

void PlayFlow::playCommand()
{
    const PlayRequest request = ClassifyInput(m_view.inputText());
    const QString prefix = playerUrlPrefix();
    switch (request.kind) {
    case PlayRequest::Hash: {
        // A torrent file of this computer is read, as one dropped on the
        // box; one that is not there is told, unless its name is a hash.
        const QString path = LocalTorrentPath(m_view.inputText());
        if (!path.isEmpty() && QFileInfo(path).isFile()) {
            playTorrent(path);
        } else if (!path.isEmpty() && !IsInfoHash(request.value)) {
            m_view.showMessage(QStringLiteral(u"找不到种子文件“%1”。").arg(path), QStringLiteral(u"错误"),
                               MsgCritical);
        } else {
            lookUp(request.value, TorrentSources{{}, request.magnet});
        }
        return;
    }
    case PlayRequest::WebLink: {
        const QString link = request.value;
        QPointer<PlayFlow> self(this);
        m_tnweb.fillClickRead(QStringLiteral("text1"), link, QStringLiteral("OkCmd"), QStringLiteral("text2"),
                              [self, link, prefix](std::optional<QString> converted) {
                                  if (!self)
                                      return;
                                  // Without the conversion page the link still plays, escaped.
                                  if (!converted)
                                      qCInfo(lcPlayback) << "conversion page not usable; the link plays escaped";
                                  self->navigatePlayer(prefix + (converted ? *converted : UrlEscape(link)));
                              });
        return;
    }
    case PlayRequest::PrivateLink:
    case PlayRequest::Other:
        navigatePlayer(prefix + request.value);
        return;
    }
}

// --- hash playback ----------------------------------------------------------------

bool PlayFlow::showsLookupProgress(const QString &hashUpper) const
{
    // The service can tell how its own lookup goes, for a real info-hash.
    return m_ctx.listingHost == m_ctx.serviceHost && IsInfoHash(hashUpper);
}

void PlayFlow::PlayerBT(const QString &hash)
{
    lookUp(hash, {});
}

void PlayFlow::lookUp(const QString &hash, const TorrentSources &sources)
{
    if (m_lookupRunning) {
        qCInfo(lcPlayback) << "a torrent lookup is running; this one is ignored";
        return;
    }
    m_lookupRunning = true;
    showReadyCaption();
    const QString H = hash.toUpper();
    qCDebug(lcPlayback) << "looking up" << H;
    m_view.showPlayer();
    if (showsLookupProgress(H))
        m_web.navigate(LookupPageUrl(m_ctx.serviceBase, H));
    QPointer<PlayFlow> self(this);
    m_listing.fetch(ListingUrl(m_ctx.listingHost, H), SourceRequestFor(m_ctx, sources), [self, H](const QString &listing) {
        if (!self)
            return;
        // Still running while the notice is open: a Play meanwhile is ignored.
        self->showListing(H, listing);
        self->m_lookupRunning = false;
    });
}

void PlayFlow::showListing(const QString &hashUpper, const QString &listing)
{
    const ListingAnswer answer = ParseListing(listing);
    if (answer.multiFile) {
        m_view.showMessage(
            QStringLiteral(u"您所播放的资源当中包含多个视频文件，点击视频窗口右侧滑动菜单上的列表按钮，即可显示出视频列表。"),
            QStringLiteral(u"提示"), MsgCancelTryContinue);
    }
    if (answer.found) {
        navigatePlayer(playerUrlPrefix() + BtPlayerValue(hashUpper, answer.firstIndex));
    } else {
        qCInfo(lcPlayback) << "no file listing for" << hashUpper;
        m_view.showMessage(QStringLiteral(u"获取相关信息失败"), QStringLiteral(u"错误"), MsgCritical);
    }
}

void PlayFlow::playerBtHashTick()
{
    if (m_web.busy() || m_tnweb.busy() || m_pidCode.isEmpty() || m_lookupRunning)
        return;
    // Off first: the notice inside PlayerBT is modal and the timer would
    // keep ticking behind it.
    m_playerBtHash->stop();
    if (m_pendingIsInput) {
        playCommand();
    } else {
        // The torrent's bytes go along while the box still holds its hash.
        const QString hash = m_view.inputText();
        TorrentSources sources = std::exchange(m_pendingSources, {});
        if (hash.compare(std::exchange(m_pendingHash, {}), Qt::CaseInsensitive) != 0)
            sources = {};
        lookUp(hash, sources);
    }
    m_view.startInputHint();
}

// --- torrent inputs -----------------------------------------------------------------

bool PlayFlow::readTorrent(const QString &path, std::function<void(TorrentSources)> then)
{
    PlayView::HashReadFn read = m_view.hashReader();
    if (!read) // the hash reader cannot be used (the user has been told)
        return false;
    // The reader may fetch an http address: it runs off the UI thread, and
    // the lookup counts as running meanwhile. When the flow goes first (the
    // program ends), its download is stopped and its answer dropped.
    m_lookupRunning = true;
    RunOffThread<TorrentRead>(
        this, [read, path](const std::atomic<bool> &stop) { return read(path, stop); },
        [this, then = std::move(then)](const TorrentRead &torrent) {
            m_lookupRunning = false;
            m_view.putHashInBox(torrent.hash);
            then(TorrentSources{torrent.bytes, {}});
        });
    return true;
}

void PlayFlow::playTorrent(const QString &path)
{
    if (m_lookupRunning) {
        qCInfo(lcPlayback) << "a torrent lookup is running; this torrent is ignored";
        return;
    }
    readTorrent(path, [this](const TorrentSources &sources) { lookUp(m_view.inputText(), sources); });
}

void PlayFlow::playTorrentWhenReady(const QString &path)
{
    m_pendingIsInput = false;
    const bool reading = readTorrent(path, [this](TorrentSources sources) {
        m_pendingHash = m_view.inputText();
        m_pendingSources = std::move(sources);
        m_playerBtHash->start();
    });
    if (!reading)
        m_view.startInputHint();
}

void PlayFlow::playInputWhenReady()
{
    m_pendingIsInput = true;
    m_playerBtHash->start();
}

bool PlayFlow::beforeNavigate(const QUrl &address, bool mainFrame)
{
    const QString text = address.toString(QUrl::FullyEncoded);
    if (!IsTorrentPath(text)) {
        // Every player page is captured, also one the page opens by itself (another file
        // from its file list): the capture waits until that page is the one shown.
        if (mainFrame && IsPlayerPageAddress(m_ctx.serviceBase, address)) {
            m_captureAddress = address;
            m_timer2->start();
        }
        return true;
    }
    // Play the torrent instead of downloading it; leave the player blank.
    QTimer::singleShot(0, this, [this, text] {
        if (m_lookupRunning)
            return;
        m_web.stop();
        m_web.navigate(QStringLiteral("about:blank"));
        playTorrent(text);
    });
    return false;
}

// --- now-playing capture --------------------------------------------------------------

void PlayFlow::captureTick()
{
    if (m_web.busy()) {
        if (!m_web.cookie().contains(kClientCookie))
            m_web.setCookie(kClientCookie);
        return;
    }
    if (!m_captureAddress.isEmpty()) {
        // Until the new page is shown, the title is still the one of the page before.
        if (QUrl(m_web.location()) != m_captureAddress)
            return;
        m_captureAddress.clear();
    }
    const QString title = m_web.title();
    if (!title.contains(kPlayingMarker))
        return;
    QString caption = title;
    caption.remove(kTitlePrefix);
    m_view.setCaption(caption);
    // The name recorded is what the caption shows.
    const QString name = m_view.caption();
    if (m_view.readIniKey(QStringLiteral("Recently played")) == u"1" && name != kNoInformation)
        m_view.SaveDB(name, m_web.location());
    m_timer2->stop();
}

} // namespace tarnview
