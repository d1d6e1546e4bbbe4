// SPDX-License-Identifier: GPL-3.0-or-later
#include "torrentreader.h"

#include "curlperform.h"
#include "hex.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace seedhash {

namespace {

void setError(std::string *error, std::string text)
{
    // Callers may pass null when they want no reason, so every failure path can report through
    // here without testing first.
    if (error)
        *error = std::move(text);
}

// Only the characters of `s` are folded to lower case, so `prefix` must be given in lower case or
// it can never match.
bool startsWithNoCase(const std::string &s, const char *prefix)
{
    size_t n = std::strlen(prefix);
    if (s.size() < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

using tarnview::HexDigitValue;

// "file:///p", "file://localhost/p" -> "/p" with %XX decoded. A NUL byte or
// a remote host gives false.
bool pathOfFileUrl(const std::string &url, std::string &path)
{
    std::string rest = url.substr(7); // after "file://"
    size_t slash = rest.find('/');
    if (slash == std::string::npos)
        return false;
    std::string host = rest.substr(0, slash);
    // The length test makes this a whole-name match: a prefix test alone would also accept
    // "localhost.example".
    if (!host.empty() && !(host.size() == 9 && startsWithNoCase(host, "localhost")))
        return false;
    std::string encoded = rest.substr(slash);
    // Query and fragment are not part of a file name.
    if (size_t cut = encoded.find_first_of("?#"); cut != std::string::npos)
        encoded.resize(cut);
    path.clear();
    // Decoding comes after the cut above, so an escaped question mark stays in the name:
    // "/a%3Fb?x" becomes "/a?b". An escape that is incomplete or not hexadecimal is kept as it
    // stands.
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] == '%' && i + 2 < encoded.size() && HexDigitValue(encoded[i + 1]) >= 0 &&
            HexDigitValue(encoded[i + 2]) >= 0) {
            // For "%2F" this gives 2 * 16 + 15 = 47, a slash.
            char c = static_cast<char>(HexDigitValue(encoded[i + 1]) * 16 + HexDigitValue(encoded[i + 2]));
            // The path goes to open() as a C string, which would end at a NUL and name a different
            // file.
            if (c == '\0')
                return false;
            path.push_back(c);
            i += 2;
        } else {
            path.push_back(encoded[i]);
        }
    }
    return true;
}

bool readFile(const std::string &path, std::string &bytes, std::string *error)
{
    if (path.empty()) {
        setError(error, "no file name");
        return false;
    }
    // O_NONBLOCK keeps open() from waiting on a FIFO that has no writer; the file type can only be
    // checked once the descriptor exists.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        setError(error, std::strerror(errno));
        return false;
    }
    struct stat st {};
    // Checking the descriptor and not the path means the file tested is the one read. `st` starts
    // zeroed, so S_ISDIR below is false when fstat itself fails.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        setError(error, S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
        return false;
    }
    // Tested before the buffer is sized, so a huge file costs no memory.
    if (st.st_size > off_t(kMaxTorrentBytes)) {
        ::close(fd);
        setError(error, "file too large for a torrent");
        return false;
    }
    bytes.clear();
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        // read() may deliver less than asked, so each round continues at `done`. Bytes appended to
        // the file after fstat are not read.
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // The message is taken before close(), which may change errno.
            setError(error, std::strerror(errno));
            ::close(fd);
            return false;
        }
        if (n == 0)
            break; // the file shrank while we read it
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    // Drops the zero bytes left at the end when the file turned out shorter than its stated size.
    bytes.resize(done);
    return true;
}

// Shared between fetch and onData; `tooLarge` lets fetch tell the size limit from other write
// failures.
struct Download {
    std::string *bytes;
    bool tooLarge = false;
};

// libcurl calls this for each piece received; returning a count other than `n` makes the transfer
// fail.
size_t onData(char *ptr, size_t size, size_t count, void *user)
{
    auto *d = static_cast<Download *>(user);
    size_t n = size * count;
    // A total of exactly kMaxTorrentBytes still passes.
    if (d->bytes->size() + n > kMaxTorrentBytes) {
        d->tooLarge = true;
        return 0; // aborts the transfer
    }
    d->bytes->append(ptr, n);
    return n;
}

bool fetch(const std::string &url, std::string &bytes, std::string *error, const StopRequest &stop)
{
    CURL *curl = curl_easy_init();
    if (!curl) {
        setError(error, "cannot start the download");
        return false;
    }
    bytes.clear();
    // The handle keeps pointers to `d` and `curlError`, so both must outlive the transfer.
    Download d{&bytes};
    char curlError[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Without this limit a redirect could lead to another protocol libcurl supports.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Turns HTTP statuses of 400 and above into errors, so that an error page is not handed on as
    // torrent bytes.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // Keeps libcurl from using signals for its timeouts, which matters when downloads run on
    // worker threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kFetchTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    // Refuses early when the server announces the size; onData enforces the same limit when it
    // does not.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxTorrentBytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
    // Calling an empty std::function would throw, so `stop` is tested before it is asked.
    const CURLcode rc = tarnview::PerformUntil(tarnview::LinkedCurlApi(), curl, [&stop] { return stop && stop(); });
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
        if (rc == CURLE_ABORTED_BY_CALLBACK)
            setError(error, "stopped");
        else if (d.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
            setError(error, "download too large for a torrent");
        else
            setError(error, curlError[0] ? curlError : curl_easy_strerror(rc));
        // Removes whatever part arrived before the failure.
        bytes.clear();
        return false;
    }
    return true;
}

} // namespace

bool ReadSource(const std::string &source, std::string &bytes, std::string *error, const StopRequest &stop)
{
    if (startsWithNoCase(source, "http://") || startsWithNoCase(source, "https://"))
        return fetch(source, bytes, error, stop);
    if (startsWithNoCase(source, "file://")) {
        std::string path;
        if (!pathOfFileUrl(source, path)) {
            setError(error, "not a local file address");
            return false;
        }
        return readFile(path, bytes, error);
    }
    // Anything without one of the three prefixes is taken as a path literally, with no
    // percent-decoding.
    return readFile(source, bytes, error);
}

// An empty result means failure, with the reason set by whichever of the two steps failed.
std::string InfoHashOfSource(const std::string &source, std::string *error, const StopRequest &stop)
{
    std::string bytes;
    if (!ReadSource(source, bytes, error, stop))
        return {};
    return InfoHashOf(bytes, error);
}

} // namespace seedhash
