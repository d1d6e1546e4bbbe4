// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

namespace tarnview {

// The bundled service's data folder: TARNVIEW_SERVICE_DATA, else tarnview/service in the
// user's data location. The program starts the service with it and reads its secret there.
QString ServiceDataFolder();

// The header line ("X-Tarnview-Proof: <secret>") that tells the local service a request comes
// from this program and not from a web page or a program a source steers. The service
// writes "<port> <secret>" into its data folder at every start, readable by its user only.
// A service this program started has the secret the program chose for it (see below), also
// when its data folder cannot be written. Empty unless `url` is an http address of this
// machine at that service's port, so the secret never goes anywhere else.
QByteArray ServiceProofHeader(const QString &url);

// A fresh secret for a service this program starts on `port` (handed to it in its
// environment as TARNVIEW_SERVICE_SECRET), kept for ServiceProofHeader.
QByteArray NewServiceSecret(int port);

} // namespace tarnview
