#include "packetreader.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "sinklog.h"

PacketReader::PacketReader(uint32_t maxPacket, size_t bufferSize)
    : mMaxPacket(maxPacket), mBufferSize(std::max(bufferSize, HEADER))
{
}

void PacketReader::Reset()
{
    // A packet near the limit may have grown the buffer to megabytes: give it back with the session.
    mBuffer.reset();
    mCapacity = 0;
    mStart = 0;
    mEnd = 0;
    mPartial = 0;
}

bool PacketReader::Reserve(size_t need)
{
    if (mCapacity - mStart >= need) {
        return true;
    }
    size_t unread = mEnd - mStart;
    if (need <= mCapacity) {
        // Only the start of the next packet moves, so this is rare and short next to the stream.
        std::memmove(mBuffer.get(), mBuffer.get() + mStart, unread);
    } else {
        size_t capacity = std::max(need, mBufferSize);
        std::unique_ptr<unsigned char[]> grown(new (std::nothrow) unsigned char[capacity]);
        if (!grown) {
            return false;
        }
        if (unread > 0) {
            std::memcpy(grown.get(), mBuffer.get() + mStart, unread);
        }
        mBuffer = std::move(grown);
        mCapacity = capacity;
    }
    mStart = 0;
    mEnd = unread;
    return true;
}

bool PacketReader::Fill(int fd, size_t limit)
{
    for (;;) {
        ssize_t r = recv(fd, mBuffer.get() + mEnd, std::min(limit, mCapacity - mEnd), 0);
        if (r > 0) {
            mEnd += static_cast<size_t>(r);
            return true;
        }
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (r == 0) {
            MIRAVO_LOGD("recv success. Peer close the socket: %d error detail: %s", static_cast<int>(mEnd - mStart),
                        std::strerror(errno));
        } else {
            MIRAVO_LOGE("bad recv frame %d error detail: %s", static_cast<int>(mEnd - mStart), std::strerror(errno));
        }
        return false;
    }
}

PacketReader::Status PacketReader::Next(int fd, const unsigned char** data, uint32_t* length)
{
    *length = 0;
    mPartial = 0;
    if (mStart == mEnd) {
        // The last packet has been used: the next one starts at the front again.
        mStart = 0;
        mEnd = 0;
    }
    if (!Reserve(HEADER)) {
        return NO_MEMORY;
    }
    while (mEnd - mStart < HEADER) {
        if (!Fill(fd, mCapacity)) {
            mPartial = mEnd - mStart;
            return SHORT_HEADER;
        }
    }
    const unsigned char* head = mBuffer.get() + mStart;
    uint32_t announced = (static_cast<uint32_t>(head[0]) << 24) | (static_cast<uint32_t>(head[1]) << 16) |
                         (static_cast<uint32_t>(head[2]) << 8) | head[3];
    *length = announced;
    if (announced > mMaxPacket) {
        return TOO_LONG;
    }
    if (announced == 0) {
        return EMPTY;
    }
    const size_t need = HEADER + announced;
    if (!Reserve(need)) {
        return NO_MEMORY;
    }
    // A packet larger than the buffer is read only up to its end, so nothing
    // after it has to be moved to the front again.
    const bool large = need > mBufferSize;
    while (mEnd - mStart < need) {
        if (!Fill(fd, large ? need - (mEnd - mStart) : mCapacity)) {
            mPartial = mEnd - mStart - HEADER;
            return SHORT_BODY;
        }
    }
    *data = mBuffer.get() + mStart + HEADER;
    mStart += need;
    return PACKET;
}
