// SPDX-License-Identifier: GPL-3.0-or-later
#include "mediafixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {
// Produces media clips with ffmpeg, keeps them on disk by name, and serves them over HTTP on the
// loopback address. MakeClip supplies a synthetic picture and tone to MakeFile, which does the
// encoding and caching; ClipServer then reads the results from the same folder. Its start()
// registers handlers, binds a port and listens on a separate thread until the destructor stops it.
// The delay is shared by all servers in the process and is atomic because request threads read it
// while a test may change it.
std::atomic<int> g_delayMs{0};
}

QString ClipFolder()
{
    const QString folder = QStringLiteral(TARNVIEW_MEDIA_CLIPS);
    QDir().mkpath(folder);
    return folder;
}

// Empty when ffmpeg is not on the PATH; MakeFile then cannot start it and returns an empty string.
QString Ffmpeg() { return QStandardPaths::findExecutable(QStringLiteral("ffmpeg")); }

QString ProbeProgram() { return QStringLiteral(TARNVIEW_BIN_DIR "/tarnview-mediaprobe"); }

// Returns the clip's full path, or an empty string on failure. The cache looks at the name only,
// so changed arguments need a new name or the old clip comes back.
QString MakeFile(const QString &name, const QStringList &args)
{
    const QString path = ClipFolder() + u'/' + name;
    // The size is 0 for a missing file as well as an empty one, so both are made anew.
    if (QFileInfo(path).size() > 0)
        return path;
    // The name may contain subfolders, which ffmpeg does not create.
    QDir().mkpath(QFileInfo(path).path());
    // The process id keeps two test programs making the same clip from writing into one file:
    // a.mkv in process 812 is written as a.mkv.part812.
    const QString partial = path + QStringLiteral(".part%1").arg(QCoreApplication::applicationPid());
    QProcess ffmpeg;
    // The partial name hides the container from ffmpeg; name it explicitly.
    QStringList all = QStringList{QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                                  QStringLiteral("-y")}
        + args;
    const QString suffix = QFileInfo(name).suffix().toLower();
    static const QHash<QString, QString> formats = {
        {QStringLiteral("mkv"), QStringLiteral("matroska")}, {QStringLiteral("mp4"), QStringLiteral("mp4")},
        {QStringLiteral("avi"), QStringLiteral("avi")},      {QStringLiteral("ts"), QStringLiteral("mpegts")},
        {QStringLiteral("flv"), QStringLiteral("flv")},      {QStringLiteral("rmvb"), QStringLiteral("rm")},
        {QStringLiteral("wmv"), QStringLiteral("asf")},      {QStringLiteral("webm"), QStringLiteral("webm")},
        {QStringLiteral("mov"), QStringLiteral("mov")},      {QStringLiteral("srt"), QStringLiteral("srt")},
        {QStringLiteral("ass"), QStringLiteral("ass")},      {QStringLiteral("ogv"), QStringLiteral("ogg")},
    };
    // ffmpeg applies options to the next file named, so the format has to stand between the inputs
    // and the output. A suffix missing from the table adds nothing and leaves the format to the
    // caller's arguments.
    if (formats.contains(suffix))
        all << QStringLiteral("-f") << formats.value(suffix);
    all << partial;
    ffmpeg.start(Ffmpeg(), all);
    // waitForFinished is also false when ffmpeg never started or ran past two minutes.
    if (!ffmpeg.waitForFinished(120000) || ffmpeg.exitCode() != 0) {
        qWarning("ffmpeg failed for %s: %s", qPrintable(name), ffmpeg.readAllStandardError().constData());
        QFile::remove(partial);
        return {};
    }
    // QFile::rename does not replace an existing file, so an empty leftover or another process's
    // result has to go first. Renaming last means the final name never shows a half-written clip.
    QFile::remove(path);
    QFile::rename(partial, path);
    return path;
}

QString MakeClip(const QString &name, const QStringList &args, int seconds, const QString &size)
{
    const QString duration = QString::number(seconds);
    // With 2 seconds and 320x240 the first input is testsrc2=duration=2:size=320x240:rate=25,
    // which is 50 frames. The caller's arguments follow both inputs and so act as output options.
    return MakeFile(name, QStringList{QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                      QStringLiteral("testsrc2=duration=%1:size=%2:rate=25").arg(duration, size),
                                      QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                      QStringLiteral("sine=frequency=440:duration=%1:sample_rate=48000").arg(duration)}
                              + args);
}

ClipServer::ClipServer() : m_server(std::make_unique<httplib::Server>()) {}

ClipServer::~ClipServer()
{
    // Stopping first makes the listening call return; joining before that would wait forever. The
    // thread is not joinable when start() was never called or could not bind.
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

// Call it once per object: assigning a new thread over one still running ends the process.
bool ClipServer::start()
{
    // Each request reads only the bytes it asks for, as a web server of large films does.
    m_server->Get(R"(/(.+))", [](const httplib::Request &req, httplib::Response &res) {
        const QString name = QString::fromStdString(req.matches[1].str());
        if (name.contains(QStringLiteral(".."))) {
            res.status = 404;
            return;
        }
        const std::string path = (ClipFolder() + u'/' + name).toStdString();
        // The content providers run after this handler has returned, so they share ownership of
        // the stream. A shared pointer also keeps the lambdas copyable, which a stream captured by
        // value would not.
        auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        if (!*file || ec) {
            res.status = 404;
            return;
        }
        static const QHash<QString, const char *> types = {
            {QStringLiteral("mp4"), "video/mp4"}, {QStringLiteral("webm"), "video/webm"},
            {QStringLiteral("mkv"), "video/x-matroska"}, {QStringLiteral("srt"), "text/plain"},
        };
        const char *type = types.value(QFileInfo(name).suffix().toLower(), "application/octet-stream");
        // Only the parameter's presence counts, whatever its value.
        if (req.has_param("unsized")) {
            // As a live stream comes: no length, no ranges.
            res.set_chunked_content_provider(type, [file](std::size_t, httplib::DataSink &sink) {
                std::vector<char> buffer(64 * 1024);
                file->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                const auto got = static_cast<std::size_t>(file->gcount());
                // A short final read is still sent; the call after it reads nothing and ends the
                // response.
                if (got == 0) {
                    sink.done();
                    return true;
                }
                return sink.write(buffer.data(), got);
            });
            return;
        }
        // Giving the size lets httplib send a length and answer range requests, passing the wanted
        // offset and the bytes still to send.
        res.set_content_provider(static_cast<std::size_t>(size), type,
                                 [file](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
                                     // One call may send less than asked, and httplib calls again
                                     // for the rest: 600 KiB goes out as 256, 256 and 88.
                                     std::vector<char> buffer(std::min<std::size_t>(length, 256 * 1024));
                                     file->seekg(static_cast<std::streamoff>(offset));
                                     file->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                                     const auto got = static_cast<std::size_t>(file->gcount());
                                     // False aborts the transfer, as when the file ends before the
                                     // promised length.
                                     return got > 0 && sink.write(buffer.data(), got);
                                 });
    });
    // Runs before routing on each request; Unhandled passes the request on to the route above. The
    // delay is read anew each time, so a change affects the next request.
    m_server->set_pre_routing_handler([](const httplib::Request &, httplib::Response &) {
        if (const int ms = g_delayMs.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return httplib::Server::HandlerResponse::Unhandled;
    });
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        return false;
    // The port is bound before the thread starts, so url() is usable as soon as start() returns
    // true.
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    return true;
}

QString ClipServer::url(const QString &name) const
{
    // The name is filled in last, so a %1 inside it is not taken for a placeholder. It is not
    // percent-encoded.
    return QStringLiteral("http://127.0.0.1:%1/%2").arg(m_port).arg(name);
}

// The value outlives any one server, so a test that sets it has to put it back to 0.
void ClipServer::setDelayMs(int ms) { g_delayMs = ms; }
