// SPDX-License-Identifier: GPL-3.0-or-later
// What travels over the window-message socket, and who may be at its other
// end.
//
// Wire format (both directions): a 4-byte little-endian payload length, then
// the payload. A request payload is
//   magic "TNW1", op (1 byte), handle, msg, wparam, lparam (4 bytes each,
//   little-endian), then the UTF-8 text (the rest of the payload, no NUL).
// A reply payload is magic "TNWR", status, value (4 bytes each). Only sends
// and child searches are answered; a post is just written and left.
#pragma once

#include "tnwin.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>
#include <sys/un.h>

namespace tnwin {

constexpr size_t kRequestHeader = 4 + 1 + 4 * 4;
constexpr size_t kReplySize = 4 + 4 + 4;

enum Op : uint8_t { OpSend = 1, OpPost = 2, OpFind = 3 };

struct Request {
    uint8_t op = 0;
    tnw_handle handle = 0;
    uint32_t msg = 0;
    int32_t wparam = 0;
    int32_t lparam = 0;
    std::string text;
};

uint32_t getU32(const unsigned char *p);

// Whether a request payload of `length` bytes may follow its length field.
inline bool acceptableRequestLength(uint32_t length)
{
    return length >= kRequestHeader && length <= TNW_MAX_MESSAGE;
}

// The whole frame (length field included) of a request.
std::string encodeRequest(Op op, tnw_handle handle, uint32_t msg, int32_t wparam, int32_t lparam,
                          const char *text, size_t textLength);

// Reads a request payload (without its length field). False when it is
// malformed: wrong size or magic, or a NUL inside the text.
bool decodeRequest(const unsigned char *payload, size_t length, Request &out);

// The whole frame of a reply.
std::string encodeReply(int32_t status, int32_t value);

// Reads a whole reply frame of 4 + kReplySize bytes.
bool decodeReply(const unsigned char *frame, int32_t &status, int32_t &value);

// The address of a socket path; false when the path does not fit.
bool socketAddress(const std::string &path, sockaddr_un &addr);

// Whether the process at the other end of a connected socket runs as our
// user (and, unless expectedPid is 0, is that process).
bool peerIsUs(int fd, pid_t expectedPid);

} // namespace tnwin
