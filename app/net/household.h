// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/result.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace tarnview {

// A household service this program is paired with: the service on an always-on machine of
// the LAN, reached over TLS with its certificate's public key pinned at pairing, and this
// device's key. Kept in $XDG_CONFIG_HOME/tarnview-household.ini, readable by the user alone.
struct HouseholdLink {
    QString host;            // host:port of the service's LAN door
    QByteArray fingerprint;  // SHA-256 of its public key (SubjectPublicKeyInfo), lower-case hex
    QByteArray device;       // "id:key"
    bool operator==(const HouseholdLink &) const = default;
};

QString HouseholdFilePath();
std::optional<HouseholdLink> LoadHouseholdLink();
Result<void> SaveHouseholdLink(const HouseholdLink &link);

// The household service the program uses in this run, once start-up has seen it answer. Every
// request of the program to it (libcurl and the browser alike) pins its key and names the device.
void SetActiveHousehold(const std::optional<HouseholdLink> &link);
std::optional<HouseholdLink> ActiveHousehold();

// "https://" for the active household's host, "http://" for every other service host.
QString ServiceScheme(const QString &host);
// True when `url` is an https address of the active household.
bool IsHouseholdUrl(const QString &url);
// What libcurl pins for it ("sha256//<base64>").
QByteArray PinnedKeyOption(const QByteArray &fingerprint);

// The fingerprint of a certificate (PEM or DER); empty when it is none.
QByteArray PublicKeyFingerprint(const QByteArray &certificate);

// The proof of a pairing: HMAC-SHA256(code, "tarnview-pair:" + fingerprint), lower-case hex.
QByteArray PairingProof(const QString &code, const QByteArray &fingerprint);

// A household service announced on the LAN (mDNS/DNS-SD, _tarnview._tcp).
struct FoundHousehold {
    QString name;
    QString host;            // address:port
    QByteArray fingerprint;  // as announced; pairing checks the real one
};
// Reads `avahi-browse --resolve --parsable --terminate _tarnview._tcp` output.
QList<FoundHousehold> ParseAnnouncements(const QByteArray &browseOutput);
// Looks for them (a few seconds); empty when none answers or Avahi's tools are missing.
QList<FoundHousehold> FindHouseholds();

// Pairs with the household service at `host` (host:port) using the code its log shows: reads
// the key the service presents, proves the code bound to that key, and keeps the device key the
// service hands back. A failure says why, for the user.
Result<HouseholdLink> PairWithHousehold(const QString &host, const QString &code, const QString &deviceName);

} // namespace tarnview
