// The RTP depacketizer fed directly, the media receiver over loopback TCP, and the message loop.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dravoauth.h"
#include "handler.h"
#include "loopback.h"
#include "mediamanagertcp.h"
#include "packetreader.h"
#include "rtpdepacketizer.h"
#include "sinksocket.h"
#include "testutils.h"

namespace {
// Seal uses this key, and the depacketizer and the media receiver are given the same one, so units
// sealed here can be opened there.
const unsigned char kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// One call of the video callback. The unit and its description are copied, so they can be checked
// after the callback has returned.
struct Delivered {
    std::string unit;
    long ptsUs;
    FrameInfo info;
};
// The callbacks are plain functions without a context argument, so their results go to globals,
// which the fixtures clear before each test.
std::vector<Delivered> g_units;
std::vector<int> g_events;
// Read across threads while a media receiver runs; g_units only once its thread has ended.
std::atomic<size_t> g_unitCount{0};

int OnUnit(const unsigned char* data, unsigned len, long pts, long, FrameInfo* info)
{
    g_units.push_back({std::string(reinterpret_cast<const char*>(data), len), pts, *info});
    // Counted after the unit is stored, so a thread that sees the count reach n knows that n units
    // have been appended.
    ++g_unitCount;
    return 0;
}

int OnEvent(int id, unsigned, char*)
{
    g_events.push_back(id);
    return 0;
}

// The result is 16 bytes longer than the unit because the IV comes first. The IV is fresh for
// every seal, so sealing one unit twice gives different bytes.
std::string Seal(const std::string& unit)
{
    std::string out(unit.size() + 16, '\0');
    int len = 0;
    EXPECT_TRUE(Dravo::DravoAuth::GetInstance()->DravoEncryptData(1, kKey, unit.data(), static_cast<int>(unit.size()),
                                                                  &out[0], &len));
    return out;
}

// Wraps a sealed stream in a PES header of 14 bytes: start code, length field, two flag bytes, an
// extension length and a 5-byte timestamp. The optional extension comes between the timestamp and
// the stream. A sealed stream of 54 bytes thus becomes a frame of 68.
std::string Pes(const std::string& es, long long ticks = 0, const std::string& vendorExt = "", bool lengthField = true)
{
    std::string f = {0, 0, 1, static_cast<char>(0xE0)};
    // The field counts what follows it: 3 bytes of flags and extension length, 5 of timestamp,
    // then the extension and the stream. For 54 stream bytes that is 62.
    size_t body = 3 + 5 + vendorExt.size() + es.size();
    // The field has 16 bits, so a body above 65535 bytes is announced as 0, as is one whose caller
    // asks for no length.
    size_t field = lengthField && body <= 0xFFFF ? body : 0;
    f.push_back(static_cast<char>(field >> 8));
    f.push_back(static_cast<char>(field & 0xFF));
    f.push_back(static_cast<char>(0x84));
    f.push_back(static_cast<char>(vendorExt.empty() ? 0x80 : 0x81));
    // Counts the extension only; the five timestamp bytes are not included.
    f.push_back(static_cast<char>(vendorExt.size()));
    // The 33-bit timestamp is spread as 3, 8, 7, 8 and 7 bits over five bytes, and the first,
    // third and fifth end in a fixed 1 bit. 1LL << 32 sets only the topmost bit and gives 29 00 01
    // 00 01.
    f.push_back(static_cast<char>(0x21 | ((ticks >> 29) & 0x0E)));
    f.push_back(static_cast<char>((ticks >> 22) & 0xFF));
    f.push_back(static_cast<char>(((ticks >> 14) & 0xFE) | 1));
    f.push_back(static_cast<char>((ticks >> 7) & 0xFF));
    f.push_back(static_cast<char>(((ticks << 1) & 0xFE) | 1));
    return f + vendorExt + es;
}

// The defaults form a valid video packet that ends its frame, so a test sets only the fields it is
// about.
struct Rtp {
    int version = 2;
    bool padding = false;
    int pt = 96;
    bool marker = true;
    int seq = 1;
    bool ext = true;
    uint8_t screen = 0x00;
    // Writes the 12-byte fixed header, then 16 bytes of extension if ext is set, then the payload,
    // so a default packet is 28 bytes longer than its payload. The screen byte sits at offset 24.
    std::string Build(const std::string& payload) const
    {
        std::string p;
        // Version 2 fills the top two bits as 0x80, and the extension bit makes the default first
        // byte 0x90.
        p.push_back(static_cast<char>((version << 6) | (padding ? 0x20 : 0) | (ext ? 0x10 : 0)));
        p.push_back(static_cast<char>((marker ? 0x80 : 0) | pt));
        p.push_back(static_cast<char>(seq >> 8));
        p.push_back(static_cast<char>(seq & 0xFF));
        p += std::string("\x00\x00\x00\x01" "\x12\x34\x56\x78", 8);
        if (ext) {
            // The length is given because the text contains zero bytes.
            p += std::string("\x00\x01\x00\x0c" "\x00\x10\x01\x04" "\x00\x01\x00\x00", 12);
            p.push_back(static_cast<char>(screen));
            p += std::string(3, '\0');
        }
        return p + payload;
    }
};

// Feeds packets straight into a depacketizer that has its key and both callbacks. No thread is
// involved, so a test can look at g_units as soon as Feed returns.
class Depacketizer : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_units.clear();
        g_events.clear();
        d.SetAlgCode(1);
        ASSERT_TRUE(d.SetSessionKey(kKey, 16));
        d.RegVideoDataCallbackFun(&OnUnit);
        d.RegOnEventCallbackFun(&OnEvent);
    }
    void Feed(const Rtp& rtp, const std::string& payload)
    {
        std::string packet = rtp.Build(payload);
        d.DoRtpDepacketizer(packet.data(), static_cast<int>(packet.size()));
    }
    // A whole unit split into packets of at most chunk bytes, numbered from seq on.
    int FeedUnit(const std::string& unit, int seq, size_t chunk, int pt = 96, uint8_t screen = 0)
    {
        // Seals and frames the unit, then cuts the frame without regard to its headers, so small
        // chunks split the PES header too. The 48-byte kIdr becomes 78 bytes, which at a chunk of
        // 7 makes 12 packets, the last with one byte.
        std::string frame = Pes(Seal(unit));
        for (size_t off = 0; off < frame.size(); off += chunk) {
            Rtp rtp;
            rtp.pt = pt;
            // The running number may pass 65535 and is cut to the field's 16 bits here, so a
            // caller can keep passing on the returned value.
            rtp.seq = seq & 0xFFFF;
            rtp.screen = screen;
            // Only the packet that holds the end of the frame carries the marker.
            rtp.marker = off + chunk >= frame.size();
            Feed(rtp, frame.substr(off, chunk));
            ++seq;
        }
        return seq;
    }
    RTPDepacketizer d;
};

// The tests expect the key frame flag for this unit, whose first byte after the start code is
// 0x67, and not for the next one, which has 0x65 there.
const std::string kIdr = std::string("\x00\x00\x00\x01\x67\x42\x00\x1f", 8) + std::string(40, 'k');
const std::string kSlice = std::string("\x00\x00\x00\x01\x65\x88\x84\x00", 8) + std::string(30, 's');

TEST_F(Depacketizer, HeaderChecksDropWhatIsNotVideoRtp)
{
    struct HeaderCase {
        const char* name;
        Rtp rtp;
        bool delivered;
    };
    // Changes one property of a valid packet, so a drop can only be due to that property.
    auto with = [](auto change) {
        Rtp r;
        change(r);
        return r;
    };
    const HeaderCase cases[] = {
        {"video", Rtp(), true},
        {"version 1", with([](Rtp& r) { r.version = 1; }), false},
        {"version 3", with([](Rtp& r) { r.version = 3; }), false},
        {"padding", with([](Rtp& r) { r.padding = true; }), false},
        {"type 95", with([](Rtp& r) { r.pt = 95; }), false},
        {"type 99", with([](Rtp& r) { r.pt = 99; }), false},
        // Audio types are accepted on the wire but never reach the video callback.
        {"audio 97", with([](Rtp& r) { r.pt = 97; }), false},
        {"audio 98", with([](Rtp& r) { r.pt = 98; }), false},
        {"no extension", with([](Rtp& r) { r.ext = false; }), true},
    };
    // The numbers run on from case to case, so no case is dropped because of a gap. The numbers of
    // refused packets are used up too, which must not harm the next case.
    int seq = 10;
    for (const auto& c : cases) {
        g_units.clear();
        Rtp rtp = c.rtp;
        rtp.seq = seq++;
        Feed(rtp, Pes(Seal(kSlice)));
        EXPECT_EQ(g_units.size(), c.delivered ? 1u : 0u) << c.name;
    }
    g_units.clear();
    // One byte less than the fixed RTP header.
    std::string shortPacket = Rtp().Build("").substr(0, 11);
    d.DoRtpDepacketizer(shortPacket.data(), 11);
    EXPECT_TRUE(g_units.empty());
}

TEST_F(Depacketizer, UnitsAreJoinedOpenedAndDescribed)
{
    int seq = FeedUnit(kIdr, 65530, 7);   // crosses the sequence wrap
    // The frame of 68 bytes fits one packet here, while the next two units are cut into 14 packets
    // each; the result must be the same.
    seq = FeedUnit(kSlice, seq, 1000, 96, 0x48);
    seq = FeedUnit(kSlice, seq, 5, 96, 0x24);
    FeedUnit(kSlice, seq, 5, 96, 0x00);
    ASSERT_EQ(g_units.size(), 4u);
    EXPECT_TRUE(g_events.empty()) << "a wrap of the sequence number is no loss";
    EXPECT_EQ(g_units[0].unit, kIdr);
    EXPECT_EQ(g_units[0].info.isKeyFrame, 1);
    EXPECT_EQ(g_units[1].unit, kSlice);
    EXPECT_EQ(g_units[1].info.isKeyFrame, 0);
    struct Screen {
        int rotation;
        int navbar;
    };
    // One row per unit in the order fed: screen byte 0x48 gives rotation 1 with the bar showing,
    // 0x24 gives rotation 2 without it, and 0x00 gives neither. The last row shows that an earlier
    // value does not stick.
    const Screen expected[] = {{0, 0}, {1, 1}, {2, 0}, {0, 0}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(g_units[i].info.infoType, 5);
        EXPECT_EQ(g_units[i].info.rotation, expected[i].rotation) << i;
        EXPECT_EQ(g_units[i].info.navigationBarShowing, expected[i].navbar) << i;
    }
}

TEST_F(Depacketizer, GapsDropThePartialFrameAndLargeOnesAreReported)
{
    struct GapCase {
        int first;
        int second;
        int events;
    };
    // After 100 the next number is 101. A jump to 110 leaves out nine packets and is reported, one
    // to 109 leaves out eight and is not. A repeated packet and one from just before are no loss
    // either.
    const GapCase cases[] = {{100, 110, 1}, {100, 109, 0}, {100, 100, 0}, {100, 99, 0}};
    for (const auto& c : cases) {
        // A new depacketizer for each pair, so the last number of one case does not count as the
        // predecessor in the next. It needs no key, since only events are checked.
        RTPDepacketizer fresh;
        fresh.RegOnEventCallbackFun(&OnEvent);
        g_events.clear();
        for (int seq : {c.first, c.second}) {
            Rtp rtp;
            rtp.seq = seq;
            std::string p = rtp.Build("x");
            fresh.DoRtpDepacketizer(p.data(), static_cast<int>(p.size()));
        }
        EXPECT_EQ(static_cast<int>(g_events.size()), c.events) << c.first << " then " << c.second;
    }

    // First half of a unit, then a gap: the half is dropped, the next whole unit arrives.
    std::string frame = Pes(Seal(kSlice));
    Rtp head;
    head.seq = 500;
    head.marker = false;
    Feed(head, frame.substr(0, 20));
    Rtp tail;
    // Number 501 is missing. This packet carries the marker, but the bytes before it are gone, so
    // no unit may come out.
    tail.seq = 502;
    Feed(tail, frame.substr(20));
    EXPECT_TRUE(g_units.empty());
    // 503 follows directly on 502, so the stream has to recover without any reset.
    FeedUnit(kIdr, 503, 9);
    ASSERT_EQ(g_units.size(), 1u);
    EXPECT_EQ(g_units[0].unit, kIdr);
}

TEST_F(Depacketizer, PesAndStreamEdges)
{
    struct PesCase {
        const char* name;
        std::string frame;
        size_t unitLen;   // 0: dropped
    };
    std::string sealed = Seal(kSlice);
    // This frame and the next three each differ from a good one in a single byte, so each drop
    // tests one check.
    std::string badStart = Pes(sealed);
    badStart[2] = 2;
    std::string badFlags = Pes(sealed);
    badFlags[6] = static_cast<char>(0x80);
    std::string scrambled = Pes(sealed);
    scrambled[6] = static_cast<char>(0x94);
    std::string badLength = Pes(sealed);
    // The field then announces 63 bytes where 62 follow.
    badLength[5] = static_cast<char>(badLength[5] + 1);
    // An extension is accepted with two bytes of which the first is 0x8E. A stream of 16 bytes is
    // an IV with nothing behind it, 17 bytes open to one, and a frame of 13 bytes ends before its
    // 14-byte header is complete.
    const PesCase cases[] = {
        {"plain", Pes(sealed), kSlice.size()},
        {"length field 0", Pes(sealed, 0, "", false), kSlice.size()},
        {"extension K=1", Pes(sealed, 0, std::string("\x8e", 1)), 0},
        {"extension K=2", Pes(sealed, 0, std::string("\x8e\x01", 2)), kSlice.size()},
        {"extension without 0x8E", Pes(sealed, 0, std::string("\x8d\x01", 2)), 0},
        {"start code", badStart, 0},
        {"flags", badFlags, 0},
        {"scrambled", scrambled, 0},
        {"length field", badLength, 0},
        {"stream of 16 bytes", Pes(sealed.substr(0, 16)), 0},
        {"stream of 17 bytes", Pes(Seal("A")), 1},
        {"13 bytes", Pes(sealed).substr(0, 13), 0},
    };
    int seq = 1;
    for (const auto& c : cases) {
        g_units.clear();
        Rtp rtp;
        rtp.seq = seq++;
        Feed(rtp, c.frame);
        if (c.unitLen == 0) {
            EXPECT_TRUE(g_units.empty()) << c.name;
        } else {
            ASSERT_EQ(g_units.size(), 1u) << c.name;
            EXPECT_EQ(g_units[0].unit.size(), c.unitLen) << c.name;
        }
    }
    // 2^32 ticks of 90 kHz.
    g_units.clear();
    Rtp rtp;
    rtp.seq = seq++;
    // Such a value needs the 33rd bit, which a 32-bit timestamp would lose.
    Feed(rtp, Pes(sealed, 1LL << 32));
    ASSERT_EQ(g_units.size(), 1u);
    // Microseconds are ticks * 100 / 9, rounded down: 429496729600 / 9 is 47721858844.4.
    EXPECT_EQ(g_units[0].ptsUs, 47721858844L);
}

TEST_F(Depacketizer, RunawayFramesAreDropped)
{
    // 1025 packets without a marker empty the frame being joined.
    std::string frame = Pes(Seal(kSlice));
    Rtp rtp;
    rtp.marker = false;
    int seq = 1;
    rtp.seq = seq++;
    Feed(rtp, frame.substr(0, 10));
    // With the packet before the loop this makes 1025 packets for one frame, none of them marked
    // as the last.
    for (int i = 0; i < 1024; ++i) {
        rtp.seq = seq++;
        Feed(rtp, "z");
    }
    rtp.marker = true;
    rtp.seq = seq++;
    // This is the proper rest of the frame whose first ten bytes were sent at the start; it must
    // not be joined to them any more.
    Feed(rtp, frame.substr(10));
    EXPECT_TRUE(g_units.empty());

    // A joined frame never grows beyond 10,000,000 bytes; the stream goes on after it.
    std::string big(4000000, 'b');
    rtp.marker = false;
    // Three packets add up to 12,000,000 bytes, so the limit is passed with the third.
    for (int i = 0; i < 3; ++i) {
        rtp.seq = seq++;
        Feed(rtp, big);
    }
    rtp.marker = true;
    rtp.seq = seq++;
    Feed(rtp, "end");
    EXPECT_TRUE(g_units.empty());
    // The numbering goes on without a gap, so this unit shows that dropping the large frame left
    // nothing behind that spoils the next one.
    seq = FeedUnit(kIdr, seq, 50);
    ASSERT_EQ(g_units.size(), 1u);
    EXPECT_EQ(g_units[0].unit, kIdr);

    // Without the session key nothing is opened, not even the rest of a unit begun with it.
    std::string half = Pes(Seal(kSlice));
    g_units.clear();
    rtp.marker = false;
    rtp.seq = seq++;
    // 40 of the 68 bytes arrive while the key is still set: the header, the IV and the first ten
    // cipher bytes.
    Feed(rtp, half.substr(0, 40));
    d.ClearKey();
    rtp.marker = true;
    rtp.seq = seq++;
    Feed(rtp, half.substr(40));
    EXPECT_TRUE(g_units.empty()) << "a unit was opened after the key was wiped";
    // A unit sent whole after the wipe must stay closed as well.
    FeedUnit(kIdr, seq, 50);
    EXPECT_TRUE(g_units.empty());
}

// The 4-byte big-endian length and the packet, as the media connection carries it.
std::string Prefixed(const std::string& packet)
{
    // A packet of 1400 bytes is announced as 00 00 05 78.
    uint32_t n = static_cast<uint32_t>(packet.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           packet;
}

// A whole unit as the phone puts it on the media connection: sealed, PES-framed and
// cut into length-prefixed RTP packets of at most chunk payload bytes.
std::string WireUnit(const std::string& unit, int* seq, size_t chunk)
{
    // Cuts the frame as FeedUnit does, but returns the bytes for a socket instead of feeding them.
    // The number behind seq is moved on, so units built one after another form a stream without
    // gaps.
    std::string frame = Pes(Seal(unit));
    std::string wire;
    for (size_t off = 0; off < frame.size(); off += chunk) {
        Rtp rtp;
        rtp.seq = *seq & 0xFFFF;
        rtp.marker = off + chunk >= frame.size();
        wire += Prefixed(rtp.Build(frame.substr(off, chunk)));
        ++*seq;
    }
    return wire;
}

// Writes bytes in pieces whose sizes come from the list in turn.
void WritePieces(int fd, const std::string& bytes, const std::vector<size_t>& pieces)
{
    // Takes the sizes in a circle and shortens the last piece to what is left. The list must not
    // be empty, because its size is the divisor, and needs at least one size above 0 for the loop
    // to end.
    size_t next = 0;
    for (size_t off = 0; off < bytes.size();) {
        size_t n = std::min(pieces[next++ % pieces.size()], bytes.size() - off);
        ASSERT_TRUE(SinkSocket::WriteFull(fd, bytes.data() + off, n));
        off += n;
    }
}

// A connected loopback pair: the reading end and the writing end.
struct LoopbackPair {
    LoopbackPair()
    {
        int port = 0;
        int listener = NevraTest::ListenOnLoopback(&port);
        // The connect finishes before accept is called, because the kernel queues the connection
        // for the listening socket. Closing the listener afterwards does not affect the accepted
        // connection.
        reader = SinkSocket::ConnectTcp("127.0.0.1", static_cast<unsigned>(port), 5000);
        writer = accept(listener, nullptr, nullptr);
        close(listener);
    }
    ~LoopbackPair()
    {
        close(reader);
        // A negative descriptor means that accept failed or that the writing end is closed
        // already.
        if (writer >= 0) {
            close(writer);
        }
    }
    void CloseWriter()
    {
        close(writer);
        writer = -1;
    }
    int reader = -1;
    int writer = -1;
};

TEST(PacketReader, PacketsComeOutWholeHoweverTheReadsCutThem)
{
    // Lengths around the length word, runs of phone-sized packets, and packets larger
    // than the smaller buffers and than the receiver's own.
    std::vector<size_t> lengths = {1, 2, 3, 4, 5};
    // With its length word each of these takes 1404 bytes in the stream.
    lengths.insert(lengths.end(), 40, 1400);
    for (size_t n : {700, 70000, 300000, 1, 65535, 7}) {
        lengths.push_back(n);
    }
    lengths.insert(lengths.end(), 10, 1400);
    std::vector<std::string> packets;
    std::string stream;
    for (size_t i = 0; i < lengths.size(); ++i) {
        std::string p(lengths[i], '\0');
        for (size_t k = 0; k < p.size(); ++k) {
            // Each byte depends on the packet and on its position, so bytes that are shifted or
            // taken from a neighbouring packet show up in the comparison.
            p[k] = static_cast<char>(i * 31 + k * 7);
        }
        packets.push_back(p);
        stream += Prefixed(p);
    }
    struct CutCase {
        size_t buffer;                 // the reader's buffer: smaller ones end reads inside words and packets
        std::vector<size_t> pieces;    // how the writer cuts the stream; empty: all at once
    };
    // A buffer of 4 bytes holds just the length word, and one of 1403 is a single byte too small
    // for a 1400-byte packet with its word.
    const CutCase cases[] = {
        {PacketReader::BUFFER_SIZE, {}},
        {PacketReader::BUFFER_SIZE, {1, 3, 2, 4093, 7, 1399, 5}},
        {4, {}},
        {5, {}},
        {7, {2, 9}},
        {1403, {}},
        {1403, {1, 3, 2, 4093, 7, 1399, 5}},
        {4099, {}},
        {4099, {1, 3, 2, 4093, 7, 1399, 5}},
        {100000, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("buffer " + std::to_string(c.buffer) + ", pieces " + std::to_string(c.pieces.size()));
        LoopbackPair pair;
        ASSERT_GE(pair.reader, 0);
        // The stream is several hundred thousand bytes long, so writing it on the reading thread
        // could block on full socket buffers before the first read.
        std::thread writer([&] {
            if (c.pieces.empty()) {
                SinkSocket::WriteFull(pair.writer, stream.data(), stream.size());
            } else {
                WritePieces(pair.writer, stream, c.pieces);
            }
            // Ends the stream but keeps the descriptor open for the pair to close.
            shutdown(pair.writer, SHUT_WR);
        });
        PacketReader reader(MediaManagerTcp::MAX_PACKET, c.buffer);
        std::vector<std::string> got;
        const unsigned char* data = nullptr;
        uint32_t length = 0;
        PacketReader::Status status;
        while ((status = reader.Next(pair.reader, &data, &length)) == PacketReader::PACKET) {
            // The packet is copied before the next call, so the test does not depend on how long
            // data stays valid.
            got.emplace_back(reinterpret_cast<const char*>(data), length);
        }
        // Joined before the first ASSERT below, since leaving the scope with a thread that is
        // still joinable would terminate the program.
        writer.join();
        // The end of the stream is always noticed while a length word is awaited; a Partial of 0
        // tells a close between packets from one inside the word.
        EXPECT_EQ(status, PacketReader::SHORT_HEADER) << "a close between packets";
        EXPECT_EQ(reader.Partial(), 0u);
        ASSERT_EQ(got.size(), packets.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // Compared by == inside EXPECT_TRUE, so a failure does not print packets of up to
            // 300000 bytes.
            EXPECT_TRUE(got[i] == packets[i]) << "packet " << i << " of " << packets[i].size() << " bytes";
        }
    }
}

TEST(PacketReader, LengthWordsAndEndingsOfTheStream)
{
    const std::string whole = Prefixed("abc");
    struct EndCase {
        const char* name;
        std::string tail;              // written after one whole packet
        PacketReader::Status status;
        uint32_t length;               // announced length reported with the status
        size_t partial;
    };
    // The limit is 10,000,000, so 0x00989681 is refused for being one too large. For a close,
    // partial counts what had arrived: 2 bytes of the word, or 4999 of the 5000 body bytes.
    const EndCase cases[] = {
        {"close inside a length word", std::string("\x00\x00", 2), PacketReader::SHORT_HEADER, 0, 2},
        {"length 0", std::string(4, '\0'), PacketReader::EMPTY, 0, 0},
        {"length above the limit", std::string("\x00\x98\x96\x81", 4), PacketReader::TOO_LONG, 10000001, 0},
        {"length 0xFFFFFFFF", std::string(4, '\xff'), PacketReader::TOO_LONG, 0xFFFFFFFF, 0},
        {"close inside a packet", Prefixed(std::string(5000, 'p')).substr(0, 4 + 4999), PacketReader::SHORT_BODY,
         5000, 4999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPair pair;
        ASSERT_GE(pair.reader, 0);
        std::promise<void> answered;
        std::thread writer([&] {
            // The joined string is a temporary that lives until the end of this statement, and so
            // for the whole write.
            SinkSocket::WriteFull(pair.writer, (whole + c.tail).data(), whole.size() + c.tail.size());
            // A refused length must be refused at once, not after waiting for a body that never
            // comes: the connection stays open until the reader has answered (or 10 s have passed).
            if (c.status == PacketReader::SHORT_HEADER || c.status == PacketReader::SHORT_BODY) {
                shutdown(pair.writer, SHUT_WR);
            } else {
                answered.get_future().wait_for(std::chrono::milliseconds(NevraTest::Scaled(10000)));
                shutdown(pair.writer, SHUT_WR);
            }
        });
        PacketReader reader(MediaManagerTcp::MAX_PACKET);
        const unsigned char* data = nullptr;
        uint32_t length = 0;
        // A good packet comes first, so the bad ending is met by a reader that is already in the
        // middle of a stream.
        ASSERT_EQ(reader.Next(pair.reader, &data, &length), PacketReader::PACKET);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length), "abc");
        EXPECT_EQ(reader.Next(pair.reader, &data, &length), c.status);
        // Lets the writer end the stream in the refused cases. Where the writer has already shut
        // down, nobody waits for this.
        answered.set_value();
        writer.join();
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(reader.Partial(), c.partial);
    }
}

// Records the failures the media receiver reports to its sink listener.
class FailureRecorder : public IMiravoSinkListener {
public:
    void Init(SendEventId) override {}
    void OnConnectedSucess() override {}
    void OnConnectedFaild() override {}
    void OnDisconnected() override {}
    // Called while the receiver's thread may be running, hence the lock; Codes returns a copy for
    // the same reason.
    void OnError(int code) override
    {
        std::lock_guard<std::mutex> lock(mLock);
        mCodes.push_back(code);
    }
    std::vector<int> Codes()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return mCodes;
    }

private:
    std::mutex mLock;
    std::vector<int> mCodes;
};

// The media receiver connected to the test, which plays the phone's media port.
class MediaReceiver : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_units.clear();
        g_unitCount = 0;
        mReceiver.RegVideoDataCallbackFun(&OnUnit);
    }
    void TearDown() override
    {
        // The receiver is stopped before the test's end is closed, so a test that leaves it
        // running does not get a broken connection reported during the cleanup.
        mReceiver.Stop();
        if (mPhone >= 0) {
            close(mPhone);
        }
    }
    // Connects the receiver and starts its thread; the test's end goes to mPhone.
    void Open()
    {
        int port = 0;
        int listener = NevraTest::ListenOnLoopback(&port);
        ASSERT_GE(listener, 0);
        MediaManager::MediaFormats formats = {720, 1280, 60};
        // Setup makes the connection, so the port must be listening by now. The receiving thread
        // begins with Start, after the test has accepted its end.
        ASSERT_EQ(mReceiver.Setup("127.0.0.1", static_cast<unsigned>(port), formats, kKey, 1), 1);
        // A test may open several connections in turn; the previous end is kept until the new
        // connection is made.
        if (mPhone >= 0) {
            close(mPhone);
        }
        mPhone = accept(listener, nullptr, nullptr);
        close(listener);
        ASSERT_GE(mPhone, 0);
        ASSERT_EQ(mReceiver.Start(), 1);
    }
    void Write(const std::string& bytes) { ASSERT_TRUE(SinkSocket::WriteFull(mPhone, bytes.data(), bytes.size())); }
    bool WaitTerminated()
    {
        // Polls every 10 ms, for about ten seconds before scaling.
        for (int i = 0; i < NevraTest::Scaled(1000) && !mReceiver.IsTerminted(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return mReceiver.IsTerminted();
    }
    bool WaitUnits(size_t n)
    {
        // Looks at the atomic count only, because the receiver's thread may be appending to
        // g_units at this moment.
        for (int i = 0; i < NevraTest::Scaled(1000) && g_unitCount < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return g_unitCount >= n;
    }

    // Declared before the receiver that holds its address, so it is destroyed after it.
    FailureRecorder mFailures;
    MediaManagerTcp mReceiver{&mFailures};
    int mPhone = -1;
};

TEST_F(MediaReceiver, EveryBrokenStreamEndsTheThreadWithOneReport)
{
    // The largest packet the receiver takes: 10,000,000 bytes carrying one unit.
    const size_t rtpOverhead = Rtp().Build("").size();
    const size_t pesOverhead = Pes("").size() + 16;
    // The filler makes up what the headers, the IV and the 5 bytes in front leave of the limit:
    // 10,000,000 - 28 - 30 - 5 = 9,999,937.
    const std::string largest = std::string("\x00\x00\x00\x01\x65", 5) +
                                std::string(MediaManagerTcp::MAX_PACKET - rtpOverhead - pesOverhead - 5, 'L');
    struct BreakCase {
        const char* name;
        std::string tail;              // written after two whole units
        bool refused;                  // the receiver gives up before the phone closes
        size_t units;                  // units delivered in all
        size_t largestUnit;            // size of the last unit, when one more arrives
    };
    int seq = 1;
    const std::string twoUnits = WireUnit(kIdr, &seq, 19) + WireUnit(kSlice, &seq, 1400);
    // The tails go on where the two whole units stopped. Those take numbers 1 to 5 and 6, so every
    // tail with a packet starts at 7 and no gap is seen.
    int lastSeq = seq;
    Rtp big;
    big.seq = lastSeq;
    const BreakCase cases[] = {
        {"closed between packets", "", false, 2, 0},
        {"closed inside a length word", std::string("\x00\x00\x05", 3), false, 2, 0},
        {"closed inside a packet", WireUnit(kSlice, &lastSeq, 1400).substr(0, 30), false, 2, 0},
        {"length 0", std::string(4, '\0'), true, 2, 0},
        {"length 10,000,001", std::string("\x00\x98\x96\x81", 4) + std::string(64, '\x80'), true, 2, 0},
        {"length 10,000,000 is read", Prefixed(big.Build(Pes(Seal(largest)))), false, 3, largest.size()},
    };
    // Checks the sum above: a packet one byte smaller would not test the limit, and a larger one
    // would be refused.
    ASSERT_EQ(cases[5].tail.size(), 4 + MediaManagerTcp::MAX_PACKET);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_units.clear();
        g_unitCount = 0;
        // The recorder keeps its codes over all cases, so the ones already there are taken off
        // before this case is judged.
        std::vector<int> before = mFailures.Codes();
        Open();
        Write(twoUnits + c.tail);
        ASSERT_TRUE(WaitUnits(c.units));
        if (c.refused) {
            // Checked while the test's end is still open, so it is the bad length that ends the
            // thread and not the end of the stream.
            EXPECT_TRUE(WaitTerminated()) << "the receiver waited for more of a refused packet";
        }
        shutdown(mPhone, SHUT_WR);
        ASSERT_TRUE(WaitTerminated());
        std::vector<int> codes = mFailures.Codes();
        codes.erase(codes.begin(), codes.begin() + static_cast<long>(before.size()));
        // Exactly one report is expected, also for a close that falls neatly between two packets.
        EXPECT_EQ(codes, std::vector<int>{SINK_ERROR_BROKEN});
        // The units may be read directly from here on, since the thread has ended.
        ASSERT_EQ(g_units.size(), c.units);
        EXPECT_EQ(g_units[0].unit, kIdr);
        EXPECT_EQ(g_units[1].unit, kSlice);
        if (c.largestUnit > 0) {
            EXPECT_EQ(g_units[2].unit.size(), c.largestUnit);
            EXPECT_TRUE(g_units[2].unit == largest);
        }
    }
}

TEST_F(MediaReceiver, StopEndsAWaitingReadWithoutReport)
{
    int seq = 1;
    Open();
    // Half a packet is left in the receiver's buffer when the stream stops.
    std::string wire = WireUnit(kIdr, &seq, 1400);
    // 25 bytes are the length word and 21 bytes of a longer packet, so the receiver is left
    // waiting for the rest.
    Write(wire + WireUnit(kSlice, &seq, 1400).substr(0, 25));
    ASSERT_TRUE(WaitUnits(1));
    // A packet that is merely incomplete is no reason to give up.
    EXPECT_FALSE(mReceiver.IsTerminted());
    EXPECT_EQ(mReceiver.Stop(), 1);
    EXPECT_TRUE(mReceiver.IsTerminted());
    EXPECT_TRUE(mFailures.Codes().empty()) << "a stop is no broken connection";

    // The next connection starts with an empty buffer: nothing of the old half packet
    // joins its first packet.
    g_units.clear();
    g_unitCount = 0;
    Open();
    // The first new packet has to be read from its own length word. 25 stale bytes in front would
    // shift every word after them, and neither unit would come out.
    Write(WireUnit(kSlice, &seq, 7) + WireUnit(kIdr, &seq, 1400));
    ASSERT_TRUE(WaitUnits(2));
    EXPECT_EQ(mReceiver.Stop(), 1);
    EXPECT_TRUE(mFailures.Codes().empty());
    ASSERT_EQ(g_units.size(), 2u);
    EXPECT_EQ(g_units[0].unit, kSlice);
    EXPECT_EQ(g_units[1].unit, kIdr);
}

// Records each message as what * 100 + param1, so code 5 with parameter 1 becomes 501. Message 1
// can be made to hold the worker, which lets a test fill the queue behind it.
class Recorder : public Handler {
public:
    void HandleMessage(Message& m) override
    {
        // A future that was never assigned is not valid, so without a test's setting message 1
        // runs through like the others.
        if (m.what == 1 && block.valid()) {
            entered = true;
            block.wait();
        }
        // Locked only after the wait, so Ran can be called while the worker is held.
        std::lock_guard<std::mutex> lock(mLock);
        ran.push_back(m.what * 100 + m.param1);
    }
    std::vector<int> Ran()
    {
        std::lock_guard<std::mutex> lock(mLock);
        return ran;
    }
    // Has to be set before message 1 is sent, since the worker reads it without a lock.
    std::shared_future<void> block;
    std::atomic<bool> entered{false};  // the worker is inside message 1

private:
    std::mutex mLock;
    std::vector<int> ran;
};

// Polls for about five seconds before scaling. More than n messages also count as success, so the
// tests compare the exact list afterwards.
bool WaitRan(Recorder& r, size_t n)
{
    for (int i = 0; i < NevraTest::Scaled(500) && r.Ran().size() < n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return r.Ran().size() >= n;
}

// Once this returns true, message 1 has left the queue and the worker takes no other message until
// the future is released.
bool WaitEntered(Recorder& r)
{
    for (int i = 0; i < NevraTest::Scaled(500) && !r.entered; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return r.entered;
}

TEST(MessageLoop, MessagesRunInOrderOnTheWorker)
{
    Recorder r;
    // A negative code and a second argument of -1 are refused with 0, and neither may appear in
    // the list checked below.
    EXPECT_EQ(r.SendEmptyMessage(-1), 0);
    EXPECT_EQ(r.SendEmptyMessage(3, -1), 0);
    Message delayed(4, 1, 0, 10000);
    EXPECT_EQ(r.SendMessage(delayed), 1);
    // Waiting here also fixes the order: the delayed message has run before the other two are
    // queued.
    ASSERT_TRUE(WaitRan(r, 1)) << "a delay only orders the queue";
    Message a(2, 1);
    Message b(2, 2);
    r.SendMessage(a);
    r.SendMessage(b);
    ASSERT_TRUE(WaitRan(r, 3));
    EXPECT_EQ(r.Ran(), (std::vector<int>{401, 201, 202}));
    std::atomic<int> posted{0};
    EXPECT_EQ(r.Post([&posted] { posted = 1; }), 1);
    // An empty function is refused when it is posted.
    EXPECT_EQ(r.Post(nullptr), 0);
    for (int i = 0; i < NevraTest::Scaled(500) && posted == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(posted, 1);
}

TEST(MessageLoop, RemovalAndDestructionDropQueuedMessages)
{
    Recorder r;
    std::promise<void> release;
    r.block = release.get_future().share();
    r.SendEmptyMessage(1);
    // Without this wait, messages sent next might run before the removal.
    ASSERT_TRUE(WaitEntered(r));
    Message first(5, 1);
    Message second(5, 2);
    r.SendMessage(first);
    r.SendMessage(second);
    // Called while both code-5 messages are still queued behind the held worker.
    r.RemoveMessages(5);
    release.set_value();
    ASSERT_TRUE(WaitRan(r, 2));
    // 100 is message 1 with parameter 0, and 501 is the first of the two; the missing 502 is the
    // removed one.
    EXPECT_EQ(r.Ran(), (std::vector<int>{100, 501})) << "only the later code-5 message is removed";
}

TEST(MessageLoop, DestroyingTheLoopRunsNoQueuedMessage)
{
    std::vector<int> ran;
    std::promise<void> release;
    // Declared outside the block, as is the promise, so both outlive the loop that depends on
    // them.
    std::thread releaser;
    {
        auto r = std::make_unique<Recorder>();
        r->block = release.get_future().share();
        r->SendEmptyMessage(1);
        ASSERT_TRUE(WaitEntered(*r));
        // This message and the next are certain to be waiting when the stop begins, because the
        // worker is held in message 1.
        r->SendEmptyMessage(7);
        r->SendEmptyMessage(8);
        // The release comes from another thread because the stop below keeps this one waiting for
        // message 1. The 100 ms let the stop begin first; otherwise the worker could go on to
        // message 7.
        releaser = std::thread([&release] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            release.set_value();
        });
        Recorder* raw = r.get();
        // The destructor waits for message 1 to finish and then drops 7 and 8.
        r->StopSafty(false);
        releaser.join();
        // Another 100 ms in which a message wrongly left in the queue would have time to run and
        // be recorded.
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Copied while the recorder still exists; it is destroyed at the end of this block.
        ran = raw->Ran();
    }
    EXPECT_EQ(ran, (std::vector<int>{100}));
}
} // namespace
