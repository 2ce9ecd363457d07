#ifndef MIRAVO_PACKETREADER_H
#define MIRAVO_PACKETREADER_H

#include <cstddef>
#include <cstdint>
#include <memory>

// Cuts a stream socket's bytes into packets of a 4-byte big-endian length and
// its body. Each receive call takes as much as the buffer holds, so a burst of
// small packets costs one call instead of two per packet; the packets are handed
// out in place, without another copy.
class PacketReader {
public:
    static constexpr size_t BUFFER_SIZE = 256 * 1024;
    static constexpr size_t HEADER = 4;

    enum Status {
        PACKET,        // a whole packet is in *data and *length
        SHORT_HEADER,  // the stream ended or failed inside a length word
        TOO_LONG,      // the length word is above the limit
        EMPTY,         // the length word is 0
        NO_MEMORY,     // no room could be made for the packet
        SHORT_BODY,    // the stream ended or failed inside a packet
    };

    explicit PacketReader(uint32_t maxPacket, size_t bufferSize = BUFFER_SIZE);
    PacketReader(const PacketReader&) = delete;
    PacketReader& operator=(const PacketReader&) = delete;

    // The next packet; *data stays valid until the next call or Reset. On any other
    // status *length is the announced length (0 while the length word was incomplete).
    Status Next(int fd, const unsigned char** data, uint32_t* length);
    // Bytes of the incomplete length word or body when the stream ended.
    size_t Partial() const { return mPartial; }
    // Forgets buffered bytes, for a new connection.
    void Reset();

private:
    // Makes room for need bytes from the unread start; false when it cannot be allocated.
    bool Reserve(size_t need);
    // One receive call of at most limit bytes into the free end of the buffer; false when
    // the stream ended or failed.
    bool Fill(int fd, size_t limit);

    const uint32_t mMaxPacket;
    const size_t mBufferSize;
    std::unique_ptr<unsigned char[]> mBuffer;
    size_t mCapacity = 0;
    size_t mStart = 0;   // first unread byte
    size_t mEnd = 0;     // one past the last received byte
    size_t mPartial = 0;
};

#endif
