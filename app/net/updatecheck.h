// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/result.h"

#include <QString>

#include <functional>

class QObject;

namespace tarnview {

// Reads the service's update file. Its text is "label|url[|anything...]":
// field 1 is the version label on offer, field 2 the updater's address.
// Gives field 2, unchanged (a line end at the end of the file stays part of
// it), when field 1 is not exactly `version` (any other label, higher or
// lower, means an update); an empty text when field 1 is `version`. A text
// without any "|" is a failed check.
Result<QString> UpdateUrlFromFile(const QString &body, const QString &version);

// The address of the service's update file.
QString UpdateFileUrl(const QString &serviceBase);

// Fetches serviceBase + "/update.txt" (blocking) and reads it as above: the
// updater's address when an update is to be installed, an empty text when
// not, a failure when nothing came or the text has no "|".
Result<QString> CheckForUpdate(const QString &serviceBase, const QString &version);

// The same check off the calling thread; `done` runs later on the thread of
// `context`, unless `context` is gone by then.
void CheckForUpdateAsync(QObject *context, const QString &serviceBase, const QString &version,
                         std::function<void(Result<QString>)> done);

} // namespace tarnview
