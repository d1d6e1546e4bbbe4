// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/result.h"

#include <QString>

#include <functional>

class QObject;

namespace tarnview {

// What the service's update file offers.
struct UpdateOffer {
    QString version; // field 1: the version label on offer
    QString url;     // field 2: the updater's address; empty when there is nothing to install
    bool available() const { return !url.isEmpty(); }
    bool operator==(const UpdateOffer &) const = default;
};

// Reads the service's update file. Its text is "label|url[|anything...]":
// field 1 is the version label on offer, field 2 the updater's address.
// Offers field 2, unchanged (a line end at the end of the file stays part of
// it), when field 1 is not exactly `version` (any other label, higher or
// lower, means an update); no address when field 1 is `version`. A text
// without any "|" is a failed check.
Result<UpdateOffer> UpdateOfferFromFile(const QString &body, const QString &version);

// The address of the service's update file.
QString UpdateFileUrl(const QString &serviceBase);

// Fetches serviceBase + "/update.txt" (blocking) and reads it as above: an
// offer with the updater's address when an update is to be installed, one
// without when not, a failure when nothing came or the text has no "|".
Result<UpdateOffer> CheckForUpdate(const QString &serviceBase, const QString &version);

// The same check off the calling thread; `done` runs later on the thread of
// `context`, unless `context` is gone by then.
void CheckForUpdateAsync(QObject *context, const QString &serviceBase, const QString &version,
                         std::function<void(Result<UpdateOffer>)> done);

} // namespace tarnview
