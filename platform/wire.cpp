// SPDX-License-Identifier: GPL-3.0-or-later
#include "wire.h"

#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace tnwin {

namespace {

// Turns requests and replies into byte frames and back, builds socket addresses and checks who is
// at the other end of a connection. The decoders take different input: decodeRequest gets the
// payload alone, decodeReply the whole frame. No state is kept and no message bytes are sent or
// received here.
constexpr char kRequestMagic[4] = {'T', 'N', 'W', '1'};
constexpr char kReplyMagic[4] = {'T', 'N', 'W', 'R'};

void putU32(std::string &out, uint32_t v)
{
    // Shifting gives the same bytes on any host: 0x00C2 goes out as C2 00 00 00.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

} // namespace

uint32_t getU32(const unsigned char *p)
{
    // Without the casts, a top byte of 0x80 or more would overflow a signed int.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

std::string encodeRequest(Op op, tnw_handle handle, uint32_t msg, int32_t wparam, int32_t lparam,
                          const char *text, size_t textLength)
{
    std::string frame;
    frame.reserve(4 + kRequestHeader + textLength);
    // The length leaves out its own four bytes: a 5-byte text gives 21 + 5 = 26, in a frame of 30.
    putU32(frame, static_cast<uint32_t>(kRequestHeader + textLength));
    frame.append(kRequestMagic, 4);
    frame.push_back(static_cast<char>(op));
    putU32(frame, static_cast<uint32_t>(handle));
    putU32(frame, msg);
    putU32(frame, static_cast<uint32_t>(wparam));
    putU32(frame, static_cast<uint32_t>(lparam));
    if (textLength)
        frame.append(text, textLength);
    return frame;
}

bool decodeRequest(const unsigned char *payload, size_t length, Request &out)
{
    // The size is tested first, so the reads below stay inside the payload.
    if (length < kRequestHeader || length > TNW_MAX_MESSAGE || std::memcmp(payload, kRequestMagic, 4) != 0)
        return false;
    const unsigned char *p = payload + 4;
    out.op = p[0];
    out.handle = static_cast<tnw_handle>(getU32(p + 1));
    out.msg = getU32(p + 5);
    out.wparam = static_cast<int32_t>(getU32(p + 9));
    out.lparam = static_cast<int32_t>(getU32(p + 13));
    out.text.assign(reinterpret_cast<const char *>(payload + kRequestHeader), length - kRequestHeader);
    // Handlers get the text as a C string, which a NUL would cut short.
    return out.text.find('\0') == std::string::npos;
}

std::string encodeReply(int32_t status, int32_t value)
{
    std::string frame;
    putU32(frame, static_cast<uint32_t>(kReplySize));
    frame.append(kReplyMagic, 4);
    putU32(frame, static_cast<uint32_t>(status));
    putU32(frame, static_cast<uint32_t>(value));
    return frame;
}

bool decodeReply(const unsigned char *frame, int32_t &status, int32_t &value)
{
    if (getU32(frame) != kReplySize || std::memcmp(frame + 4, kReplyMagic, 4) != 0)
        return false;
    status = static_cast<int32_t>(getU32(frame + 8));
    value = static_cast<int32_t>(getU32(frame + 12));
    return true;
}

bool socketAddress(const std::string &path, sockaddr_un &addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // A path that exactly fills sun_path is refused too, leaving room for the memset's terminating
    // zero.
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

bool peerIsUs(int fd, pid_t expectedPid)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, not the peer's messages.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    if (cred.uid != ::geteuid())
        return false;
    return expectedPid == 0 || cred.pid == expectedPid;
}

} // namespace tnwin
