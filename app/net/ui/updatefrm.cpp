// SPDX-License-Identifier: GPL-3.0-or-later
#include "net/ui/updatefrm.h"

#include "net/downloader.h"
#include "net/signature.h"
#include "shell/ui/messagebox.h"
#include "base/appcontext.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tarnview {
namespace {

// Geometry in pixels (15 twips each): client 6795 x 1065 twips, label top
// 240, bar 360, 600, 6135 x 255.
constexpr int kClientWidth = 453;
constexpr int kClientHeight = 71;
constexpr int kLabelTop = 16;
constexpr QRect kBarGeometry(24, 40, 409, 17);

constexpr int kLoadDelayMs = 500;
constexpr int kOpenUpdaterDelayMs = 1200;

const char16_t kProgressPrefix[] = u"更新进度：";

} // namespace

void EndProcessNow()
{
    std::fflush(nullptr);
    std::_Exit(0);
}

void ReportFailedUpdateCheck(QWidget *parent)
{
    ShowMessage(parent, QStringLiteral(u"版本更新检测失败"), QStringLiteral(u"错误"), MsgCritical);
}

QString UpdateStatusCaption(qint32 status)
{
    switch (status) {
    case 1: return QStringLiteral(u"连接远程服务器...");
    case 2: return QStringLiteral(u"发送下载更新请求...");
    case 3: return QStringLiteral(u"获取远程文件信息...");
    case 4: return QStringLiteral(u"正在下载更新数据...");
    case 5: return QStringLiteral(u"数据停止下载");
    case 6: return QStringLiteral(u"数据下载完成");
    case 7: return QStringLiteral(u"连接服务器失败");
    case 8: return QStringLiteral(u"发送请求失败");
    case 9: return QStringLiteral(u"连接服务器");
    default: return QStringLiteral(u"下载被中止");
    }
}

QString UpdatePercentText(qint32 downloaded, qint32 filesize)
{
    if (filesize <= 0)
        return {};
    const double percent = double(downloaded) / double(filesize) * 100.0;
    // One decimal, halves away from zero.
    return QString::number(std::round(percent * 10.0) / 10.0, 'f', 1);
}

UpdateFrm::UpdateFrm(const AppContext &ctx, QWidget *parent)
    : UpdateFrm(ctx.programFolder, ctx.updateKeyPath, parent)
{
}

UpdateFrm::UpdateFrm(const QString &programFolder, const QString &updateKeyPath, QWidget *parent)
    : QWidget(parent)
    , m_programFolder(programFolder)
    , m_updateKeyPath(updateKeyPath)
    , m_endProgram(&EndProcessNow)
{
    setObjectName(QStringLiteral("UpdateFrm"));
    // A fixed dialog border without minimise and maximise buttons, always on
    // top, and as a tool window no taskbar button.
    setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
                   | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint);
    // Tool windows normally do not keep the application alive; this one may
    // be the only window of the program, so it must count like a main window.
    setAttribute(Qt::WA_QuitOnClose, true);
    setFixedSize(kClientWidth, kClientHeight);
    setWindowTitle(QStringLiteral(u"软件升级"));

    Label1 = new QLabel(this);
    Label1->setObjectName(QStringLiteral("Label1"));
    setLabelText(QString::fromUtf16(kProgressPrefix));

    Bar1 = new QProgressBar(this);
    Bar1->setObjectName(QStringLiteral("Bar1"));
    Bar1->setRange(0, 100);
    Bar1->setValue(0);
    Bar1->setTextVisible(false);
    Bar1->setGeometry(kBarGeometry);

    load = new QTimer(this);
    load->setObjectName(QStringLiteral("load"));
    load->setInterval(kLoadDelayMs);
    connect(load, &QTimer::timeout, this, &UpdateFrm::load_Timer);

    OpenUptate = new QTimer(this);
    OpenUptate->setObjectName(QStringLiteral("OpenUptate"));
    OpenUptate->setInterval(kOpenUpdaterDelayMs);
    connect(OpenUptate, &QTimer::timeout, this, &UpdateFrm::OpenUptate_Timer);

    Cdf = new Cls_DownLoad(this);
    connect(Cdf, &Cls_DownLoad::entDLFileDowning, this, &UpdateFrm::Cdf_entDLFileDowning);
    connect(Cdf, &Cls_DownLoad::entDLFileStatus, this, &UpdateFrm::Cdf_entDLFileStatus);
}

UpdateFrm::~UpdateFrm() = default;

QString UpdateFrm::updaterPath() const
{
    return m_programFolder + QStringLiteral("/update.exe");
}

QString UpdateFrm::signaturePath() const
{
    return updaterPath() + QStringLiteral(".sig");
}

void UpdateFrm::setEndProgram(EndProgram endProgram)
{
    m_endProgram = endProgram ? std::move(endProgram) : EndProgram(&EndProcessNow);
}

void UpdateFrm::setCarryOnAfterFailure(bool carryOn)
{
    m_carryOn = carryOn;
}

void UpdateFrm::StartDown(const QString &url)
{
    m_url = url;
    load->start();
}

void UpdateFrm::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_loaded)
        return;
    m_loaded = true;

    // The skin: a style sheet beside the program, when there is one.
    QFile skin(m_programFolder + QStringLiteral("/Skin.she"));
    if (qApp && skin.open(QIODevice::ReadOnly | QIODevice::Text))
        qApp->setStyleSheet(QString::fromUtf8(skin.readAll()));

    if (const QScreen *s = screen()) {
        const QRect area = s->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
}

void UpdateFrm::closeEvent(QCloseEvent *event)
{
    event->accept();
    unload();
}

void UpdateFrm::unload()
{
    if (m_unloaded)
        return;
    m_unloaded = true;
    load->stop();
    OpenUptate->stop();
    // Only matters where ending the program does not end the process at once.
    Cdf->DLFileStop();
    m_endProgram();
}

void UpdateFrm::giveUp(const QString &why)
{
    if (m_unloaded)
        return;
    ShowMessage(this, why, QStringLiteral(u"错误"), MsgCritical);
    if (!m_carryOn) {
        close();
        return;
    }
    // Nothing more happens here; the window goes without ending the program.
    m_unloaded = true;
    load->stop();
    OpenUptate->stop();
    hide();
    emit failed();
}

void UpdateFrm::setLabelText(const QString &text)
{
    Label1->setText(text);
    Label1->adjustSize();
    Label1->move((width() - Label1->width()) / 2, kLabelTop);
}

void UpdateFrm::Cdf_entDLFileDowning(const QString &sRemoteURL, qint32 lDownLoaded, qint32 lFilesize, qint32 lSpeed)
{
    Q_UNUSED(sRemoteURL);
    Q_UNUSED(lSpeed);
    const QString percent = UpdatePercentText(lDownLoaded, lFilesize);
    setLabelText(QString::fromUtf16(kProgressPrefix) + percent + QStringLiteral(" %"));
    // The bar takes the number shown (halves to even); more than announced
    // would be above its range, so it stops at full.
    const double shown = percent.isEmpty() ? 0.0 : percent.toDouble();
    Bar1->setValue(std::clamp(int(std::nearbyint(shown)), 0, 100));
}

void UpdateFrm::Cdf_entDLFileStatus(qint32 TmpState)
{
    if (m_unloaded)
        return;
    if (TmpState == 6)
        OpenUptate->start();
    setWindowTitle(UpdateStatusCaption(TmpState));
    // Without a connection the attempt ends here, no status 6 follows, and
    // the window would only wait for its close box. Told once the
    // downloader has returned.
    if (TmpState == 7 && m_carryOn)
        QTimer::singleShot(0, this, [this] { giveUp(QStringLiteral(u"无法连接服务器，未能下载升级程序。")); });
}

void UpdateFrm::load_Timer()
{
    load->stop();
    if (m_downloading)
        return;  // started once: no second download while the first runs
    m_downloading = true;

    // Whatever an earlier attempt left behind must not pass for this one:
    // an old updater with its old signature would otherwise be started when
    // this download fails.
    QFile::remove(updaterPath());
    QFile::remove(signaturePath());

    Cdf->DLFile(m_url, updaterPath(), 0);

    if (!m_unloaded && QFileInfo(updaterPath()).isFile()) {
        m_fetchingSignature = true;
        Cls_DownLoad signatureDownload;
        signatureDownload.DLFile(m_url + QStringLiteral(".sig"), signaturePath(), 0);
        m_fetchingSignature = false;
    }
    m_downloading = false;
}

void UpdateFrm::OpenUptate_Timer()
{
    OpenUptate->stop();
    if (m_unloaded)
        return;
    if (m_fetchingSignature) {
        OpenUptate->start();  // look again once the signature is in
        return;
    }

    const Result<void> verified = VerifyUpdaterSignature(updaterPath(), signaturePath(), m_updateKeyPath);
    if (!verified) {
        setWindowTitle(QStringLiteral(u"升级程序校验失败"));
        setLabelText(verified.reason());
        giveUp(QStringLiteral(u"升级程序未通过签名校验，未启动升级程序。\n") + verified.reason());
        return;
    }
    QFile::setPermissions(updaterPath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                             | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                             | QFileDevice::ReadOther | QFileDevice::ExeOther);
    // Started directly, no shell, from the program folder.
    if (!QProcess::startDetached(updaterPath(), {}, m_programFolder)) {
        setWindowTitle(QStringLiteral(u"无法启动升级程序"));
        giveUp(QStringLiteral(u"无法启动升级程序。"));
        return;
    }
    close();
}

} // namespace tarnview
