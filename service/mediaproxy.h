// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tnsvc {

// Sent as "Via" on every upstream request, so a source that leads back here is noticed.
inline constexpr char kViaMarker[] = "tarnview-service";

struct SourceInfo {
    std::int64_t size = -1; // -1 when the source does not say
    std::string contentType;
};

// Tells a transfer to stop (its reader left, or the service stops).
using Cancelled = std::function<bool()>;

// Every transfer connects only where its address leads: the host and port that `url` names,
// whatever they are, and on redirects any public address. Loopback, link-local, private and
// other special addresses are refused for every other host, also when a name resolves to one,
// so a source cannot make this service reach what only this machine or its network sees.

// Asks an http(s)/ftp source for its size and type without fetching the body.
// Fails when it cannot be reached or refuses. `header` (when not empty) is sent with it. A
// source whose HEAD answer is refused is asked again with a one-byte GET, unless
// `trustMissing` and it said there is no such file (404, 410): a guess at a file that may not
// exist costs one request.
Result<SourceInfo> ProbeSource(const std::string &url, const Cancelled &cancelled, const std::string &header = {},
                               bool trustMissing = false);

// Why a source gives nothing to play, as far as the way to it and its server tell.
enum class SourceFault {
    None,        // it answers with something that may be a film
    NotFound,    // the server has no such file (404, 410, an ftp 550)
    NotMedia,    // it answers with a web page or another kind of document
    Refused,     // the server refused, failed, or does not answer
    UnknownHost, // the host name does not resolve
    NoNetwork,   // no route to the host
};
// Asks the source for its first bytes and tells what is wrong with it; for a source that
// could not be read as a film, to say why.
SourceFault DiagnoseSource(const std::string &url, const Cancelled &cancelled);

// Fetches bytes first..last (inclusive; to the end when `last` is empty) of the source and
// hands them on in chunks. `write` returns false to stop (the reader went away);
// `cancelled` is polled during the transfer, also while the source is silent. Returns the
// number of bytes handed on.
std::uint64_t StreamSource(const std::string &url, std::uint64_t first, std::optional<std::uint64_t> last,
                           const std::function<bool(const char *, std::size_t)> &write, const Cancelled &cancelled,
                           const std::string &header = {});

// A transfer of bytes first..last (inclusive; to the end when `last` is empty) of a source,
// run with every other such transfer on one thread of its own: a reader takes the bytes as
// they come and is woken when more are there, without a thread of its own waiting. The
// transfer pauses while a quarter MiB waits to be taken (a reader that does not read slows
// the source down) and ends when this object goes.
class SourceStream {
public:
    enum class Got {
        Bytes, // bytes taken
        Wait,  // none now: `wake` is called once more came or the transfer ended
        End,   // the transfer ended (whole or not: Received() tells how far it came)
    };
    struct Flow;

    static std::unique_ptr<SourceStream> Open(const std::string &url, std::uint64_t first,
                                              std::optional<std::uint64_t> last, const std::string &header = {});
    ~SourceStream();
    SourceStream(const SourceStream &) = delete;
    SourceStream &operator=(const SourceStream &) = delete;

    // Appends at most `most` received bytes to `out`. `wake` may be called from the transfer
    // thread; it must only schedule.
    Got Take(std::string &out, std::size_t most, std::function<void()> wake);
    // The bytes of the range received so far.
    std::uint64_t Received() const;

private:
    explicit SourceStream(std::shared_ptr<Flow> flow);
    std::shared_ptr<Flow> flow_;
};

// ProbeSource() run on the transfer thread: the asker looks at it when woken, without a
// thread of its own waiting.
class SourceProbe {
public:
    static std::unique_ptr<SourceProbe> Start(const std::string &url, const std::string &header = {},
                                              bool trustMissing = false);
    ~SourceProbe();
    SourceProbe(const SourceProbe &) = delete;
    SourceProbe &operator=(const SourceProbe &) = delete;
    // What ProbeSource() would return, once known; nothing while the probe runs, and then
    // `wake` is called (from the transfer thread: it must only schedule) when it may be.
    std::optional<Result<SourceInfo>> Poll(std::function<void()> wake);

private:
    struct Stage;
    SourceProbe(std::string url, std::string header, bool trustMissing);
    void Begin(bool ranged);
    const std::string url_;
    const std::string header_;
    const bool trustMissing_;
    std::unique_ptr<Stage> stage_;
    bool ranged_ = false;
    Result<void> head_ = Fail("no transfer handle");
    SourceInfo info_;
};

// True for addresses a source found on the way may not lead to: loopback, unspecified,
// link-local, private, shared, multicast and reserved ones (IPv4-mapped IPv6 as their IPv4).
bool IsInternalAddress(const std::string &address);

// What is sent for a body that is not known to be audio or video: a browser neither shows
// nor runs it.
inline constexpr char kOpaqueType[] = "application/octet-stream";

// True for audio and video types ("video/mp4; codecs=..." too).
bool IsMediaType(std::string_view type);
// The Content-Type to send: the source's own when it is audio or video, else one guessed
// from the file name's extension, else kOpaqueType.
std::string MediaContentType(const std::string &sourceType, const std::string &fileName);

} // namespace tnsvc
