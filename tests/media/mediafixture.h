// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <thread>

namespace httplib {
class Server;
}

// Test clips made with ffmpeg from its own test sources, kept in the build folder between
// runs. `args` are the output options (codecs, container flags); the inputs are a test
// picture and a tone of `seconds` seconds. Returns the clip's path, or empty when ffmpeg failed.
QString MakeClip(const QString &name, const QStringList &args, int seconds = 6, const QString &size = QStringLiteral("320x180"));
// Runs ffmpeg with `args` as they are, writing `name` into the clip folder.
QString MakeFile(const QString &name, const QStringList &args);
QString ClipFolder();

// Serves the clip folder over HTTP with byte ranges on 127.0.0.1, on its own thread (the
// code under test blocks while it reads). A file asked for with "?unsized" comes as a live
// stream does: whole, with no length and no ranges.
class ClipServer {
public:
    ClipServer();
    ~ClipServer();
    bool start();
    QString url(const QString &name) const;
    // Every later request waits this long before its answer (a source that hangs).
    void setDelayMs(int ms);

private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
};

// The ffmpeg on PATH, or empty.
QString Ffmpeg();
QString ProbeProgram();
